// moveAcross.cpp: the steps of a move across file systems, all taken by
// root from descriptors: the target reserved, the home set aside in a
// staging directory of root's beside it, the copy made by the copier in one
// beside the target, the exchange onto the reserved name, and the removal
// of what is no longer needed. Only root acts on a name here, and only in
// a directory that root alone may change or on an entry checked as the
// object expected; the copier acts with the owner's rights alone.
#include "moveAcross.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "accountLookup.h"
#include "madeDir.h"
#include "moveCopier.h"
#include "resources.h"
#include "treeWalk.h"

namespace across {
namespace {

// A directory of one move's own in `parent`: made here, root's and closed
// (0700), checked as the directory just made and held by descriptor. Its
// name holds the process's number and a random part, so none can foresee
// it. It is removed at the end when it is empty and still at its name.
class Staging {
public:
    Staging() = default;
    Staging(const Staging &) = delete;
    Staging &operator=(const Staging &) = delete;
    ~Staging() {
        struct stat st, atName;
        if (dir_ && ::fstat(dir_.get(), &st) == 0 &&
            ::fstatat(parent_, name_.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 && walk::sameObject(st, atName))
            (void)::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
    }

    bool make(int parent, const char *beside) {
        unsigned random;
        if (::getrandom(&random, sizeof random, 0) != sizeof random) return false;
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".move-%ld-%08x", static_cast<long>(::getpid()), random);
        // The home's name, shortened so that the whole fits a name's room.
        name_ = "." + std::string(beside).substr(0, 200) + suffix;
        parent_ = parent;
        // Only a directory of its own will do, with its mode exact.
        return makeDirAt(parent, name_.c_str(), 0700, IfThere::refuse, dir_) == MadeDir::made;
    }
    int fd() const noexcept { return dir_.get(); }
    const std::string &name() const noexcept { return name_; }
    // For a home that cannot go back to its name: the owner may
    // then reach it here.
    bool giveTo(uid_t uid, gid_t gid) const noexcept { return ::fchown(dir_.get(), uid, gid) == 0; }

private:
    int parent_ = -1;
    std::string name_;
    UniqueFd dir_;
};

bool isAt(int dir, const char *name, const struct stat &expected) noexcept {
    struct stat st;
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && walk::sameObject(st, expected);
}

// Renames the entry `name` of `from` to `toName` of `to`, never over an
// object there, when it is `expected`; an entry that turns out to be
// another object once renamed goes back.
bool moveEntry(int from, const char *name, int to, const char *toName, const struct stat &expected) noexcept {
    if (!isAt(from, name, expected) || ::renameat2(from, name, to, toName, RENAME_NOREPLACE) != 0) return false;
    if (isAt(to, toName, expected)) return true;
    (void)::renameat2(to, toName, from, name, RENAME_NOREPLACE);
    return false;
}

// Trades `object` (entry `name` of `dir`) for the reserved directory at
// the target's name. Whatever a third party put at the target's name
// between the look and the exchange is traded back.
bool exchangeOnto(int dir, const char *name, const struct stat &object, const guard::Resolved &to,
                  const struct stat &reserved) noexcept {
    if (!isAt(to.dir.get(), to.name(), reserved) ||
        ::renameat2(dir, name, to.dir.get(), to.name(), RENAME_EXCHANGE) != 0)
        return false;
    if (isAt(to.dir.get(), to.name(), object) && isAt(dir, name, reserved)) return true;
    (void)::renameat2(dir, name, to.dir.get(), to.name(), RENAME_EXCHANGE);
    return false;
}

// One pass of removeTree; true once nothing of the tree is left.
bool removeOnce(int parent, const char *name, const struct stat &expected) {
    UniqueFd top(::openat(parent, name, walk::kDirOpenFlags));
    struct stat st;
    if (!top) return errno == ENOENT;
    if (::fstat(top.get(), &st) != 0 || !walk::sameObject(st, expected)) return false;
    walk::DirChain chain;
    if (chain.start(std::move(top), name) != 0) return false;
    bool whole = true;
    while (chain.depth() > 0) {
        int dirFd = chain.fd();
        if (dirFd < 0) return false;
        walk::DirEntry entry;
        if (chain.next(entry)) {
            UniqueFd below;
            int type = walk::classifyEntry(dirFd, entry, below);
            if (type == FTW_D) {
                if (chain.push(entry.name, std::move(below)) != 0) return false;
            } else if (type != walk::kGone && ::unlinkat(dirFd, entry.name, 0) != 0 && errno != ENOENT) {
                whole = false;
            }
            continue;
        }
        if (chain.depth() == 1) break;
        std::string leaving = chain.name();
        chain.pop();
        int up = chain.fd();
        if (up < 0 || ::unlinkat(up, leaving.c_str(), AT_REMOVEDIR) != 0) whole = false;
    }
    return whole && isAt(parent, name, expected) && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// Removes the tree at `name` in `parent` when it is `expected`, by
// descriptor and following nothing, reporting nothing; false when anything
// of it is left. The owner may still rename within the old home through a
// descriptor it holds while the home goes; another pass takes what such a
// rename left.
bool removeTree(int parent, const char *name, const struct stat &expected) {
    for (int pass = 0; pass < 3; ++pass)
        if (removeOnce(parent, name, expected)) return true;
    return false;
}

// The owner's supplementary groups, looked up by the owner's name; none
// for an owner without one.
std::vector<gid_t> ownerGroups(uid_t uid, gid_t gid) {
    AccountEntry<struct passwd> held;
    struct passwd *found = nullptr;
    auto byUid = [uid](struct passwd *p, char *b, std::size_t n, struct passwd **r) {
        return ::getpwuid_r(uid, p, b, n, r);
    };
    switch (lookUpAccount(_SC_GETPW_R_SIZE_MAX, byUid, held, &found)) {
    case Lookup::found: break;
    case Lookup::notFound: return {};
    case Lookup::outOfMemory: throw std::bad_alloc();
    }
    std::vector<gid_t> groups(32);
    for (;;) {
        int n = static_cast<int>(groups.size());
        if (::getgrouplist(found->pw_name, gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            return groups;
        }
        groups.resize(std::max(static_cast<std::size_t>(n), groups.size() * 2));
    }
}

// ---- causes ---------------------------------------------------------------------

// What a copy that stopped says of the object it names.
struct CauseText {
    ownercopy::Cause cause;
    const char *text; // after the object's path; empty: the system's reason
};
constexpr CauseText kCauseTexts[] = {
    {ownercopy::Cause::unreadable, " may not be read by its owner"},
    {ownercopy::Cause::unremovable, " may not be removed by its owner"},
    {ownercopy::Cause::device, " is a device, which its owner may not make"},
    {ownercopy::Cause::mountPoint, " is on another file system"},
    {ownercopy::Cause::noRoom, ": no room on the target's file system"},
    {ownercopy::Cause::tooDeep, " lies too deep to be copied"},
    {ownercopy::Cause::failed, ""},
};

std::string objectCause(const char *fromText, const ownercopy::Result &r) {
    std::string object = fromText;
    if (std::strcmp(r.path, ".") != 0) object += std::string("/") + r.path;
    for (const CauseText &c : kCauseTexts)
        if (c.cause == r.cause && *c.text) return object + c.text;
    return object + ": " + std::strerror(r.error);
}

std::string copierCause(const copier::Outcome &c, const char *fromText, unsigned deadline) {
    switch (c.ended) {
    case copier::Ended::copied: return "";
    case copier::Ended::failed: return objectCause(fromText, c.result);
    case copier::Ended::notStarted: return "no process could be made for the copy";
    case copier::Ended::stalled: return "the copy made no progress for " + std::to_string(deadline) + " seconds";
    case copier::Ended::halted: return "the copy was stopped or traced";
    case copier::Ended::notLearnt: break;
    }
    if (c.signal == 0) return "the copy ended without saying how";
    const char *name = ::sigdescr_np(c.signal);
    return "the copy was ended by signal " + std::to_string(c.signal) + (name ? std::string(" (") + name + ")" : "");
}

Row rowOf(copier::Ended ended) noexcept {
    switch (ended) {
    case copier::Ended::notStarted: return Row::notStarted;
    case copier::Ended::notLearnt: return Row::notLearnt;
    default: return Row::failed;
    }
}

Outcome failed(std::string cause, Row row = Row::failed) {
    Outcome o;
    o.row = row;
    o.cause = std::move(cause);
    return o;
}

// The target's name, held by an empty directory of root's that only the
// exchange at the end trades for the copy; removed when it is left over.
class Reservation {
public:
    explicit Reservation(const guard::Resolved &to) : to_(to) {}
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;
    ~Reservation() {
        if (dir_ && isAt(at_, name_.c_str(), st_)) (void)::unlinkat(at_, name_.c_str(), AT_REMOVEDIR);
    }
    // 0, or the errno of the making; EEXIST for a name taken.
    int make() {
        if (makeDirAt(to_.dir.get(), to_.name(), 0700, IfThere::refuse, dir_) != MadeDir::made) return errno;
        at_ = to_.dir.get();
        name_ = to_.name();
        return ::fstat(dir_.get(), &st_) == 0 ? 0 : errno;
    }
    const struct stat &stat() const noexcept { return st_; }
    // Where the reserved directory went in an exchange.
    void tradedTo(int dir, const std::string &name) {
        at_ = dir;
        name_ = name;
    }

private:
    const guard::Resolved &to_;
    UniqueFd dir_;
    struct stat st_ {};
    int at_ = -1;
    std::string name_;
};

// The copy's own directory in `in`, made by root and given to the owner,
// who alone then writes in it.
bool makeCopyRoot(const Staging &in, const char *name, const struct stat &home, UniqueFd &root, struct stat &st) {
    return makeDirAt(in.fd(), name, 0700, IfThere::refuse, root) == MadeDir::made &&
           ::fchown(root.get(), home.st_uid, home.st_gid) == 0 && ::fstat(root.get(), &st) == 0;
}

// Puts a home set aside in `out` back at its old name; where that name was
// taken meanwhile, the home stays in `out`, which is given to its owner.
// (The new name cannot take it: it lies on another file system.) False
// when the home stays.
bool putBack(const Staging &out, const char *name, const struct stat &home, const guard::Resolved &from) noexcept {
    if (moveEntry(out.fd(), name, from.dir.get(), name, home)) return true;
    (void)out.giveTo(home.st_uid, home.st_gid);
    return false;
}

// The copy made by the copier into `in` and exchanged onto the reserved
// name; what it made is removed when it cannot be put there.
Outcome copyIntoPlace(const Staging &out, const Staging &in, const char *name, const struct stat &home,
                      const guard::Resolved &to, Reservation &reserved, const char *fromText, const char *toText) {
    UniqueFd source(::openat(out.fd(), name, walk::kDirOpenFlags)), copy;
    struct stat sourceStat, copyStat;
    if (!source || ::fstat(source.get(), &sourceStat) != 0 || !walk::sameObject(sourceStat, home))
        return failed(std::string(fromText) + " was changed while it was set aside");
    if (!makeCopyRoot(in, name, home, copy, copyStat))
        return failed(std::string(toText) + ": the copy could not begin: " + std::strerror(errno));
    std::vector<gid_t> groups = ownerGroups(home.st_uid, home.st_gid);
    const copier::Owner owner{home.st_uid, home.st_gid, groups.data(), groups.size()};
    const unsigned deadline = copier::deadline();
    copier::Outcome copied = copier::runCopy(source.get(), copy.get(), owner, deadline);
    if (copied.ended == copier::Ended::copied && exchangeOnto(in.fd(), name, copyStat, to, reserved.stat())) {
        reserved.tradedTo(in.fd(), name);
        Outcome done;
        done.row = Row::none;
        done.moved = copyStat;
        return done;
    }
    (void)removeTree(in.fd(), name, copyStat);
    if (copied.ended == copier::Ended::copied) return failed(std::string(toText) + " was taken meanwhile");
    return failed(copierCause(copied, fromText, deadline), rowOf(copied.ended));
}

} // namespace

Outcome move(const guard::Resolved &from, const struct stat &home, const guard::Resolved &to, const char *fromText,
             const char *toText) {
    // A home of root's has no one else to run the copy as.
    if (home.st_uid == 0) return failed(std::string(fromText) + " is root's, and no one else may copy it");
    // Declared before the reservation so that it is removed before them.
    Staging out, in;
    Reservation reserved(to);
    if (int error = reserved.make(); error != 0)
        return failed(error == EEXIST ? std::string(toText) + " was taken meanwhile"
                                      : std::string(toText) + ": " + std::strerror(error));
    const char *name = from.name();
    if (!out.make(from.dir.get(), name) || !in.make(to.dir.get(), to.name()))
        return failed("no staging directory could be made: " + std::string(std::strerror(errno)));
    if (!moveEntry(from.dir.get(), name, out.fd(), name, home))
        return failed(std::string(fromText) + " could not be set aside");
    // Whatever stops the move from here on (an exception too), the home
    // goes back to its name, or to its owner.
    ScopeExit onThrow([&] { (void)putBack(out, name, home, from); });
    Outcome outcome = copyIntoPlace(out, in, name, home, to, reserved, fromText, toText);
    onThrow.cancel();
    if (outcome.row != Row::none) {
        if (!putBack(out, name, home, from)) outcome.homeAt = from.dirText + "/" + out.name() + "/" + name;
        return outcome;
    }
    if (!removeTree(out.fd(), name, home)) {
        outcome.leftBehind = from.dirText + "/" + out.name() + "/" + name;
        (void)out.giveTo(home.st_uid, home.st_gid);
    }
    return outcome;
}

} // namespace across
