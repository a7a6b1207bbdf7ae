// homeCommands.cpp: get, get-property, create, modify and delete as an
// administrator sees them. The provider answers a refused authorization,
// and a create whether it worked or not, with the same silence, so nothing
// is judged by silence: the command line asks the authorization check
// itself before sending, and looks at the file system after.
#include "homeCommands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "accountNotes.h"
#include "accounts.h"
#include "grantScope.h"
#include "homeDirContract.h"
#include "homeTree.h"
#include "moveForecast.h"
#include "instanceOptions.h"
#include "notAHome.h"
#include "progress.h"
#include "providerPath.h"
#include "providerError.h"
#include "requestChecks.h"
#include "uniqueFd.h"

namespace cimom {

namespace {

using contract::kManageRight;
using contract::kReadRight;
using contract::propNames;

std::string trimmed(const std::string &s) { return std::string(contract::trimmedText(s)); }

std::optional<std::string> sentText(const Request &request, const char *name) {
    const PropertyValue *p = findProperty(request.properties, name);
    return p ? p->value : std::nullopt;
}

// What a create or modify request asks for, read from its properties the
// way the provider reads them.
struct Wanted {
    mode_t mode = contract::kDefaultHomeMode;
    uid_t uid = 0;
    std::string group;
    std::string templateDir = contract::kDefaultSkeleton;
    std::optional<std::string> newPath;
};

const char *textOf(const std::optional<std::string> &text) { return text ? text->c_str() : nullptr; }

// A uid the provider would not read counts as 0 here: the request checks
// refuse it before anything is sent or foretold.
Wanted wantedOf(const Request &request) {
    Wanted w;
    w.mode = contract::permissionsOf(textOf(sentText(request, propNames[contract::kOwnerPerms])),
                                     textOf(sentText(request, propNames[contract::kGroupPerms])),
                                     textOf(sentText(request, propNames[contract::kWorldPerms])));
    if (!contract::parseUserId(textOf(sentText(request, propNames[contract::kUid])), &w.uid)) w.uid = 0;
    w.group = sentText(request, propNames[contract::kPrimaryGroup]).value_or("");
    std::optional<std::string> skel = sentText(request, contract::kRequestProperties[contract::kReqInitFilePath].name);
    if (contract::copiesTemplate(textOf(sentText(request, propNames[contract::kInitFiles]))) && skel &&
        !trimmed(*skel).empty())
        w.templateDir = trimmed(*skel);
    if (std::optional<std::string> to = sentText(request, contract::kRequestProperties[contract::kReqNewPathName].name);
        to && !trimmed(*to).empty())
        w.newPath = trimmed(*to);
    return w;
}

// Whether the home belongs to the owner the request named; a group the
// provider cannot find is left as made, so only a known one is compared.
bool givenAsWanted(const struct stat &st, const Wanted &w) {
    std::optional<gid_t> gid = groupByText(w.group);
    return st.st_uid == w.uid && (!gid || st.st_gid == *gid);
}

std::string wantedOwner(const Wanted &w) {
    std::optional<gid_t> gid = groupByText(w.group);
    return userName(w.uid) + ":" + (gid ? groupName(*gid) : w.group);
}

// The refusal, found out from the authorization check itself rather than
// guessed from the provider's silence; nothing is sent then.
bool refusedByPolicy(const Session &session, const Request &request, const char *right, Report *r) {
    if (cim_checkRights(request.className.c_str(), right, nullptr)) {
        // A grant scoped to some directories must reach every path the request acts on.
        std::optional<std::string> outside =
            outsideGrant(request.className, right, requestPaths(request.operation, request.name, request.properties));
        if (!outside) return false;
        r->status = Status::permissionDenied;
        r->summary = "permission denied: " + *outside;
        return true;
    }
    const std::string &policy = session.policyFile;
    r->status = Status::permissionDenied;
    r->summary = "permission denied: " + userName(geteuid()) + " lacks " + right + " in " + policy;
    char why[PATH_MAX + 128];
    int trust = cim_checkTrustedFile(policy.c_str(), why, sizeof why);
    if (trust == 1) r->notes.push_back("the policy file cannot be read: " + std::string(std::strerror(ENOENT)));
    if (trust < 0) r->notes.push_back("the policy file grants nothing: " + std::string(why));
    return true;
}

// A path that cannot be examined (a parent that may not be searched) is
// neither there nor missing: the command stops and says why.
bool unexaminable(const std::string &path, Report *r) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 || errno == ENOENT || errno == ENOTDIR) return false;
    r->status = Status::failed;
    r->summary = "could not examine " + path + ": " + std::strerror(errno);
    return true;
}

// "a symbolic link": what an object that is not a directory is.
const char *kindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a directory";
}

// A home directory is a directory, looked at without following a link: the
// provider would otherwise remove a file or a link, or change the mode of
// what a link points to, as though it were a home.
bool notADirectory(const std::string &path, const struct stat &st, Report *r) {
    if (S_ISDIR(st.st_mode)) return false;
    r->status = Status::noSuchHome;
    r->summary = "refused: " + path + " is " + kindOf(st.st_mode) + ", not a home directory";
    return true;
}

// What is foretold fails a dry run with the status of the real run. The
// real run sends what the provider refuses itself, so that its own answer
// is shown, and refuses the rest before anything is sent.
bool failsAsForetold(const HomeCommand &c, const std::string &verb, const std::string &path,
                     const std::optional<Foretold> &foretold, Report *r) {
    if (!foretold || (!c.dryRun && foretold->providerRefuses)) return false;
    r->status = Status::failed;
    r->summary = c.dryRun ? "would fail: " + foretold->why : "could not " + verb + " " + path + ": " + foretold->why;
    return true;
}

// The request checks every front end makes.
bool failsChecks(const HomeCommand &c, const std::string &verb, const std::string &path, Report *r) {
    std::optional<RequestFault> fault = checkRequest(c.request.operation, c.request.properties);
    std::optional<Foretold> foretold;
    if (fault) foretold = Foretold{fault->reason(), fault->providerRefuses()};
    return failsAsForetold(c, verb, path, foretold, r);
}

// Where the provider's walk of the path stops short of the object's
// directory: at a link it does not follow, or at something that is not a
// directory. It would refuse the request under another reason, or none.
bool stopsShort(const std::string &path, const std::string &verb, Report *r) {
    const PathWalk walk = walkAsProvider(path);
    if (walk.stop == PathWalk::Stop::unsafeLink) {
        r->status = Status::badArguments;
        r->summary = "refused: " + path + " lies beyond " + walk.at + ", a symbolic link the provider does not follow";
        return true;
    }
    if (walk.stop == PathWalk::Stop::notDirectory) {
        r->status = Status::badArguments;
        r->summary = "refused: cannot " + verb + " " + path + ": " + walk.at + " is " + kindOf(walk.mode) +
                     ", not a directory";
        return true;
    }
    return false;
}

OwnerView ownerOf(const struct stat &st) {
    std::optional<Account> user = accountByUid(st.st_uid);
    return {st.st_uid, st.st_gid, user ? std::optional(user->name) : std::nullopt, groupNameOf(st.st_gid)};
}

// Where the home stands after the command.
void describe(Report *r, const std::string &path) {
    r->path = path;
    std::optional<struct stat> st = lookAt(path);
    r->exists = st.has_value();
    r->mode.reset();
    r->owner.reset();
    if (st) {
        r->mode = modeText(st->st_mode);
        r->owner = ownerOf(*st);
    }
}

std::string oneLine(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Why a request failed, most precise first: the provider's log entry names
// the object concerned, where its exception often says only that one was
// logged.
std::string reasonOf(const Outcome &o) {
    for (const CapturedEntry &e : o.entries) {
        if (e.kind == CIM_CAPTURE_LOG) return oneLine(e.message);
    }
    if (o.exception) return o.exception->text;
    return "the provider reported no reason";
}

// The first line and status of a request that did not do what it was for.
void judgeFailure(Report *r, const Outcome &o, const std::string &verb, const std::string &path,
                  const std::optional<std::string> &target = std::nullopt) {
    const std::string text = o.exception ? o.exception->text : "";
    const bool coded = o.exception.has_value();
    if (coded && (o.exception->code == static_cast<int>(ProviderError::protectedDirectory) || text == contract::kProtectedText)) {
        std::optional<std::string> dir = protectedDirectory(path);
        if (!dir && target) dir = protectedDirectory(*target);
        r->status = Status::protectedPath;
        std::optional<std::string> why = dir ? std::nullopt : notAHome(path, o.operation == Operation::deleteInstance);
        r->summary = "refused: " + (dir ? *dir + " is a protected system directory"
                                        : why.value_or(path + " is a protected system directory"));
    } else if (text == contract::kPathExistsText) {
        r->status = Status::alreadyExists;
        r->summary = "refused: " + path + " already exists";
    } else if (text.starts_with(contract::kTargetExistsText)) {
        r->status = Status::alreadyExists;
        r->summary = "refused: " + target.value_or(path) + " already exists";
    } else if (coded && o.exception->code == static_cast<int>(ProviderError::notSupported)) {
        r->status = Status::failed;
        r->summary = std::string("not supported: ") + operationTitle(o.operation) + " of " + o.className;
    } else {
        r->status = Status::failed;
        r->summary = "could not " + verb + " " + path + ": " + reasonOf(o);
    }
}

Outcome send(const Session &session, const Request &request, Report *r) {
    r->outcomes.push_back(perform(session.provider, request));
    return r->outcomes.back();
}

// The instance as the provider reads it after a change, for JSON and
// --verbose; only when reading is granted.
void readBack(const Session &session, const Request &change, const std::string &path, Report *r) {
    Request get;
    get.className = change.className;
    get.name = path;
    if (!cim_checkRights(get.className.c_str(), kReadRight, nullptr)) return;
    Outcome o = send(session, get, r);
    if (o.instance) r->instance = o.instance;
}

// ---- reading ------------------------------------------------------------

std::string digitsMode(const InstanceView &inst) {
    std::string digits = "0";
    for (contract::PropertyIndex i : {contract::kOwnerPerms, contract::kGroupPerms, contract::kWorldPerms}) {
        const char *name = propNames[i];
        for (const PropertyValue &p : inst.properties) {
            if (p.name == name) digits += p.value.value_or("?");
        }
    }
    return digits;
}

// A read looks at the home as modify and delete do: what is not a
// directory, a link to one included, is no home; the provider, which reads
// through links, is not asked about it.
Report read(const Session &session, const HomeCommand &c, Report r) {
    const std::string path = *c.request.name;
    if (refusedByPolicy(session, c.request, kReadRight, &r) || unexaminable(path, &r)) return r;
    describe(&r, path);
    if (std::optional<struct stat> st = lookAt(path); st && notADirectory(path, *st, &r)) return r;
    Outcome o = send(session, c.request, &r);
    if (!o.succeeded) {
        judgeFailure(&r, o, "read", path);
        return r;
    }
    r.instance = o.instance;
    r.property = o.property;
    describe(&r, path);
    std::optional<struct stat> st = lookAt(path);
    if (!st || !S_ISDIR(st->st_mode)) {
        r.status = Status::noSuchHome;
        r.summary = "no such home directory: " + path;
        // An account may still point there: the drift the next login meets.
        if (!o.property) noteAccounts(&r, path, nullptr, true);
        return r;
    }
    r.mode = o.instance ? digitsMode(*o.instance) : modeText(st->st_mode);
    if (o.property) {
        r.summary = o.property->name + " of " + path + ": " + o.property->value.value_or("(no value)");
    } else {
        r.summary = path + " exists: mode " + *r.mode + ", owner " + ownerText(st->st_uid, st->st_gid);
        noteAccounts(&r, path, nullptr, true);
    }
    return r;
}

// ---- creating -----------------------------------------------------------

// "(5 files, 2 directories, 5.0 KiB copied; 1 symbolic link passed
// over)": a copy takes files and directories, and says what it did not
// take as it was.
std::string createdWords(Tally copied, const std::vector<SkippedObject> &skipped, const char *verb) {
    copied.links = copied.others = 0;
    return "(" + tallyText(copied) + " " + verb + skippedWords(skipped) + ")";
}

void addCreateSteps(Report *r, const std::string &path, const Wanted &w) {
    for (const std::string &parent : missingParents(path)) r->notes.push_back("would make the missing parent " + parent);
    for (const auto &[from, to] : contract::kInitFileNames) {
        if (lookAt(w.templateDir + "/" + from)) r->notes.push_back(std::string("would rename ") + from + " to " + to);
    }
}

Report create(const Session &session, const HomeCommand &c, Report r) {
    const std::string path = *c.request.name;
    if (refusedByPolicy(session, c.request, kManageRight, &r) || unexaminable(path, &r) ||
        stopsShort(path, "create", &r))
        return r;
    describe(&r, path);
    if (*r.exists) {
        r.status = Status::alreadyExists;
        r.summary = "refused: " + path + " already exists";
        return r;
    }
    if (failsChecks(c, "create", path, &r) ||
        failsAsForetold(c, "create", path, templateFault(c.request.properties), &r))
        return r;
    const Wanted w = wantedOf(c.request);
    if (c.dryRun) {
        std::vector<TreeObject> notable;
        r.tree = tallyTree(w.templateDir, true, &notable);
        r.skipped = templateSkips(notable);
        r.summary = "would create " + path + ": mode " + modeText(w.mode) + ", owner " + wantedOwner(w) + " " +
                    createdWords(*r.tree, r.skipped, "to copy");
        addCreateSteps(&r, path, w);
        return r;
    }
    Outcome o;
    {
        // The template is counted only for a progress line, once one shows.
        Progress progress(!session.json, "creating " + path, [&w] { return tallyTree(w.templateDir, false).objects(); },
                          [&path] { return tallyTree(path, false).objects(); });
        o = send(session, c.request, &r);
    }
    describe(&r, path);
    std::optional<struct stat> made = lookAt(path);
    // A home made before the creation stopped stays: the first line says so.
    const auto leftBehind = [&] {
        return "; " + path + " was left behind, owned by " + ownerText(made->st_uid, made->st_gid);
    };
    if (!o.succeeded || !made || !S_ISDIR(made->st_mode)) {
        judgeFailure(&r, o, "create", path);
        if (made) r.summary += leftBehind();
        notLeftBehind(&r, path, made);
        return r;
    }
    if (!givenAsWanted(*made, w)) {
        // The provider stops short on some failures without a word: the
        // home is there, but was never given to its owner.
        r.status = Status::failed;
        r.summary = "could not create " + path + ": " +
                    (o.entries.empty() ? "the provider stopped before giving it to " + wantedOwner(w) : reasonOf(o)) +
                    leftBehind();
        notLeftBehind(&r, path, made);
        return r;
    }
    r.summary = "created " + path + ": mode " + modeText(made->st_mode) + ", owner " +
                ownerText(made->st_uid, made->st_gid);
    // The counts are the copy's own, reported as it went: neither the
    // template nor the new home is walked for them, which on a big tree
    // would take as long again as the copy. A provider that reports no copy
    // gets no counts rather than guessed ones.
    if (std::optional<CopyCount> count = copyCount(o.objects)) {
        r.tree = count->made;
        r.skipped = std::move(count->skipped);
        r.summary += " " + createdWords(*r.tree, r.skipped, "copied");
    }
    readBack(session, c.request, path, &r);
    return r;
}

// ---- modifying ----------------------------------------------------------

std::string modeWords(mode_t wanted, mode_t now, const char *before) {
    if ((wanted & 07777) == (now & 07777)) return "mode " + modeText(wanted) + " kept";
    return "mode " + modeText(wanted) + " (" + before + " " + modeText(now) + ")";
}

// What a modify does or would do: a move, a new mode, or nothing.
struct Change {
    const std::string &path, &target;
    mode_t to, from;
    bool dryRun;
    const std::optional<Tally> &tree; // what a dry run's move would carry
};

std::string modifyWords(const Change &c) {
    const char *before = c.dryRun ? "now" : "was";
    if (c.target != c.path) {
        if (!c.dryRun) return "moved " + c.path + " to " + c.target + ", " + modeWords(c.to, c.from, before);
        return "would move " + c.path + " to " + c.target + " (" + tallyText(c.tree.value_or(Tally{})) + "), " +
               modeWords(c.to, c.from, before);
    }
    if ((c.to & 07777) == (c.from & 07777))
        return (c.dryRun ? "would leave " + c.path + " unchanged" : c.path + " unchanged") + ": mode " + modeText(c.to);
    return std::string(c.dryRun ? "would set" : "set") + " the mode of " + c.path + " to " + modeText(c.to) + " (" +
           before + " " + modeText(c.from) + ")";
}

// Whether target lies in the directory at path, through links too: the move
// could not be done, and mv would only say so in its own words.
bool inside(const std::string &target, const struct stat &dir) {
    for (std::string at = target; at.size() > 1;) {
        at.resize(std::max<std::size_t>(at.rfind('/'), 1));
        struct stat st;
        if (stat(at.c_str(), &st) == 0 && st.st_dev == dir.st_dev && st.st_ino == dir.st_ino) return true;
    }
    return false;
}

// Refusals of a modify request before it is sent; true when refused.
bool refuseModify(const std::string &path, const std::string &target, const struct stat &current, Report *r) {
    for (const std::string &p : {path, target}) {
        if (std::optional<std::string> dir = protectedDirectory(p)) {
            r->status = Status::protectedPath;
            r->summary = "refused: " + *dir + " is a protected system directory";
            return true;
        }
    }
    if (target != path && lookAt(target)) {
        r->status = Status::alreadyExists;
        r->summary = "refused: " + target + " already exists";
        return true;
    }
    if (target != path && inside(target, current)) {
        r->status = Status::badArguments;
        r->summary = "refused: cannot move " + path + " into itself (" + target + ")";
        return true;
    }
    return false;
}

Report modify(const Session &session, const HomeCommand &c, Report r) {
    const std::string path = *c.request.name;
    if (refusedByPolicy(session, c.request, kManageRight, &r) || unexaminable(path, &r) ||
        stopsShort(path, "modify", &r))
        return r;
    std::optional<struct stat> current = lookAt(path);
    if (!current && c.createMissing) return create(session, c, std::move(r));
    describe(&r, path);
    if (!current) {
        r.status = Status::noSuchHome;
        r.summary = "no such home directory: " + path;
        r.notes.push_back("(modify --create makes it)");
        return r;
    }
    if (notADirectory(path, *current, &r)) return r;
    const Wanted w = wantedOf(c.request);
    const std::string target = w.newPath.value_or(path);
    const bool moving = target != path;
    if (refuseModify(path, target, *current, &r) || (moving && stopsShort(target, "move to", &r)) ||
        failsChecks(c, moving ? "move" : "modify", path, &r) || foretellsNotTheirHome(c.dryRun, path, sentText(c.request, "uid"), false, &r))
        return r;
    if (c.dryRun) {
        // A copy across file systems that would stop fails the dry run as
        // it fails the real one, for the reason the provider would log.
        if (std::optional<std::string> why = moving ? moveObstacle(path, target) : std::nullopt) {
            r.status = Status::failed;
            r.summary = "would fail: cannot move " + path + " to " + target + ": " + *why;
            return r;
        }
        if (moving) r.tree = tallyTree(path, true);
        r.summary = modifyWords({path, target, w.mode, current->st_mode, true, r.tree});
        for (const std::string &parent : moving ? missingParents(target) : std::vector<std::string>{})
            r.notes.push_back("would make the missing parent " + parent);
        if (moving) noteAccounts(&r, path, &target, false);
        return r;
    }
    Outcome o = send(session, c.request, &r);
    describe(&r, target);
    std::optional<struct stat> after = lookAt(target);
    if (!o.succeeded || !after || (moving && lookAt(path))) {
        judgeFailure(&r, o, moving ? "move" : "modify", path, target);
        return r;
    }
    r.summary = modifyWords({path, target, after->st_mode, current->st_mode, false, r.tree});
    // A move skips nothing it can copy (it fails whole instead); whatever
    // the provider logged as skipped is counted all the same.
    r.skipped = loggedSkips(o.entries, path, target);
    r.summary += skippedWords(r.skipped);
    if (moving) noteAccounts(&r, path, &target, false);
    readBack(session, c.request, target, &r);
    return r;
}

// ---- deleting -----------------------------------------------------------

Report remove(const Session &session, const HomeCommand &c, Report r) {
    const std::string path = *c.request.name;
    if (refusedByPolicy(session, c.request, kManageRight, &r) || unexaminable(path, &r) ||
        stopsShort(path, "delete", &r))
        return r;
    describe(&r, path);
    if (!*r.exists) {
        r.status = Status::noSuchHome;
        r.summary = "no such home directory: " + path;
        return r;
    }
    const std::optional<std::string> guarded = protectedDirectory(path);
    if (std::optional<struct stat> st = lookAt(path); !guarded && st && notADirectory(path, *st, &r)) return r;
    if (c.dryRun && guarded) {
        r.status = Status::protectedPath;
        r.summary = "refused: " + *guarded + " is a protected system directory";
        return r;
    }
    if (foretellsNotTheirHome(c.dryRun, path, std::nullopt, true, &r)) return r;
    // A system directory is not counted: the provider's refusal must not
    // wait for a walk of the system's own tree.
    const Tally tree = guarded ? Tally{} : tallyTree(path, true);
    if (!guarded) r.tree = tree;
    if (c.dryRun) {
        r.summary = "would delete " + path + " (" + tallyText(tree) + ")";
        noteAccounts(&r, path, nullptr, false);
        return r;
    }
    Outcome o;
    {
        const std::uint64_t total = tree.objects();
        Progress progress(!session.json, "deleting " + path, [total] { return total; }, [&path, total] {
            std::uint64_t left = tallyTree(path, false).objects();
            return left < total ? total - left : 0;
        });
        o = send(session, c.request, &r);
    }
    describe(&r, path);
    if (!o.succeeded || *r.exists) {
        judgeFailure(&r, o, "delete", path);
        return r;
    }
    r.summary = "deleted " + path + " (" + tallyText(tree) + ")";
    noteAccounts(&r, path, nullptr, false);
    return r;
}

// ---- the refused operations ----------------------------------------------

Report other(const Session &session, const HomeCommand &c, Report r) {
    Outcome o = send(session, c.request, &r);
    if (!o.succeeded) {
        judgeFailure(&r, o, operationTitle(c.request.operation), c.request.name.value_or(c.request.className));
        return r;
    }
    r.summary = std::string(operationTitle(c.request.operation)) + " of " + c.request.className + ": done";
    return r;
}

} // namespace

Report runHomeCommand(const Session &session, const HomeCommand &c) {
    Report r;
    r.command = c.command;
    r.dryRun = c.dryRun;
    switch (c.request.operation) {
    case Operation::getInstance:
    case Operation::getProperty: return read(session, c, std::move(r));
    case Operation::createInstance: return create(session, c, std::move(r));
    case Operation::setInstance: return modify(session, c, std::move(r));
    case Operation::deleteInstance: return remove(session, c, std::move(r));
    default: return other(session, c, std::move(r));
    }
}

} // namespace cimom
