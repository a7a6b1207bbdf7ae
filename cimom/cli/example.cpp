// example.cpp: `cimom example`, a whole walk through the provider in a
// scratch directory of its own: create a home directory from a small
// skeleton, read it, re-permission it, move it, delete it, read it again;
// then two requests the provider must refuse. Each step is the command an
// administrator would run, and says what it did in the same words. Works
// for root and for any user: it brings a policy that grants the running
// user what the walk needs.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "accounts.h"
#include "changeAudit.h"
#include "commands.h"
#include "homeCommands.h"
#include "homeDirContract.h"
#include "instanceOptions.h"
#include "report.h"
#include "requests.h"

namespace cimom {

namespace {

// The init files the creation renames, and one file it copies as it is.
constexpr const char *kSkeletonFiles[] = {contract::kInitFileNames[0].from, contract::kInitFileNames[1].from,
                                          contract::kInitFileNames[2].from, "docs/readme.txt"};

// One property of a read instance and the exact text it must have. The comparison in runStep is
// between strings, so numbers are written the way the instance shows them.
struct Expectation {
    std::string property, value;
};

// plan fills this by position, so the member order is part of the contract. A step that leaves out
// the last two members must end in Status::done and gets no check of an exception code.
struct Step {
    std::string title;
    HomeCommand command;
    std::vector<Expectation> expect; // for reads: what the instance must say
    Status status = Status::done;     // how the step must end
    std::optional<int> refusal = std::nullopt; // a step the provider must refuse: its exception code
};

// An empty problems list is what makes a step a success; walk and stepJson both judge by it alone.
struct StepResult {
    Report report;
    std::vector<std::string> problems; // expectations not met
    std::vector<std::string> contents; // a read of an existing directory
};

// An unset, empty or relative TMPDIR falls back to /tmp, which keeps the paths built from it
// absolute.
std::string scratchBase() {
    const char *tmp = getenv("TMPDIR");
    return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

std::string makeScratch() {
    std::string tmpl = scratchBase() + "/cimom-example.XXXXXX";
    // mkdtemp overwrites the six X's in place, so it gets a writable copy. The range stops before
    // the string's terminator, hence the added null.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("cannot make a scratch directory in " + scratchBase() + ": " + strerror(errno));
    return buf.data();
}

// Best effort: what cannot be removed stays behind without changing the exit status. At most 16
// directories are held open at once.
void removeTree(const std::string &path) {
    // Depth first, links removed and never followed, never leaving the file
    // system the scratch directory is on.
    nftw(path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
        (void)remove(p);
        // Zero keeps the walk going even when this entry could not be removed; any other value
        // would stop nftw there.
        return 0;
    }, 16,
         FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

void writeFile(const std::string &path, const std::string &text) {
    // O_EXCL makes an existing name an error, even a dangling link, so the walk never overwrites
    // anything.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + strerror(errno));
    // A short write counts as a failure. The texts are only a line or two, so there is no loop to
    // write the rest.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the condition so that the descriptor is released even after a failed
    // write, and an error it reports also fails the file.
    ok = close(fd) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot write " + path);
}

// An existing directory is an error and parents are not made, so callers must work from the top
// down.
void makeDir(const std::string &path) {
    if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path + ": " + strerror(errno));
}

// docs must exist before the loop, because one of the listed names lies in it. Each file holds its
// own name as a comment line, such as "# docs/readme.txt".
void makeSkeleton(const std::string &skel) {
    makeDir(skel);
    makeDir(skel + "/docs");
    for (const char *file : kSkeletonFiles) writeFile(skel + "/" + file, std::string("# ") + file + "\n");
}

// The top level of a directory, sorted, subdirectories marked with '/'.
std::vector<std::string> listDir(const std::string &path) {
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    // A directory that cannot be opened gives the same empty list as an empty one, and printStep
    // then prints no contents line.
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // The entry itself is examined, so a link to a directory gets no slash. If the call fails,
        // the name is listed unmarked.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) name += "/";
        names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The operation is left at the request's default. runStep later compares it with getInstance to
// decide whether to list the directory.
HomeCommand readOf(const std::string &path) {
    HomeCommand c{"get", {}};
    c.request.name = path;
    return c;
}

// The options come by value, so setting the uid leaves the caller's copy alone. Any operation
// other than createInstance is labelled "modify".
HomeCommand changeOf(Operation op, const std::string &path, InstanceOptions options, const Account &user) {
    options.uid = std::to_string(user.uid);
    HomeCommand c{op == Operation::createInstance ? "create" : "modify", {}};
    c.request.operation = op;
    c.request.name = path;
    c.request.properties = buildProperties(options, path, {user.uid, user.gid, std::nullopt});
    return c;
}

// The path may be empty for a request that names no directory, as the enumeration step in plan
// does.
HomeCommand otherOf(const char *command, Operation op, std::optional<std::string> path) {
    HomeCommand c{command, {}};
    c.request.operation = op;
    c.request.name = std::move(path);
    return c;
}

using contract::propNames;

// What a read of a present directory must show. The first property is "0" here and "1" once the
// home is gone; mode 750 is checked as "7", "5", "0".
std::vector<Expectation> existing(const char *owner, const char *group, const char *world) {
    return {{propNames[contract::kHomeDirForceModify], "0"},
            {propNames[contract::kOwnerPerms], owner},
            {propNames[contract::kGroupPerms], group},
            {propNames[contract::kWorldPerms], world}};
}

// Only builds the list; nothing is sent here. The order matters, since each step works on what the
// earlier ones left: the read after the move needs the new path, and the delete must use it too.
std::vector<Step> plan(const std::string &scratch, const Account &user) {
    std::string home = scratch + "/home/" + user.name;
    std::string moved = scratch + "/moved/" + user.name;
    InstanceOptions create;
    create.skel = scratch + "/skel";
    create.mode = "750";
    InstanceOptions chmod700;
    chmod700.mode = "700";
    // The move starts as a copy of the 700 request, so it carries that mode along, and the read at
    // the new path expects "7", "0", "0" again.
    InstanceOptions move = chmod700;
    move.newPath = moved;
    return {
        {"create " + home + " from the skeleton, mode 750", changeOf(Operation::createInstance, home, create, user), {}},
        {"read it", readOf(home), existing("7", "5", "0")},
        {"change its permissions to 700", changeOf(Operation::setInstance, home, chmod700, user), {}},
        {"read it", readOf(home), existing("7", "0", "0")},
        {"move it to " + moved + " (its parent does not exist yet)", changeOf(Operation::setInstance, home, move, user), {}},
        {"read it at the new path", readOf(moved), existing("7", "0", "0")},
        {"delete it", otherOf("delete", Operation::deleteInstance, moved), {}},
        {"read it: now missing", readOf(moved), {{propNames[contract::kHomeDirForceModify], "1"}, {propNames[contract::kHomeDirAllowModifyServer], "1"}},
         Status::noSuchHome},
        {"enumerate the instances: refused, not supported", otherOf("enum-instances", Operation::enumInstances, {}),
         {}, Status::failed, 5},
        {"delete /tmp: refused, a protected directory", otherOf("delete", Operation::deleteInstance, "/tmp"), {},
         Status::protectedPath, 1},
    };
}

// The two placeholders tell a property without a value from one that is not there. Neither equals
// a value that plan expects, so both surface as a mismatch. With duplicate names the first one
// counts.
std::string valueOf(const InstanceView &inst, const std::string &name) {
    for (const PropertyValue &p : inst.properties) {
        if (p.name == name) return p.value.value_or("(no value)");
    }
    return "(absent)";
}

// A refused step is as expected when the provider refused it with its
// exception code.
std::vector<std::string> refusalProblems(const Report &report, int code) {
    // This test must come before front(), which is undefined on an empty list. Just the first
    // outcome is examined, and at most one problem is returned.
    if (report.outcomes.empty()) return {"nothing was sent; the provider should have refused it"};
    const std::optional<ExceptionInfo> &e = report.outcomes.front().exception;
    if (!e) return {"no exception recorded; expected code " + std::to_string(code)};
    // For example, code 1 where the step names 5 gives "exception code 1, expected 5".
    if (e->code != code) return {"exception code " + std::to_string(e->code) + ", expected " + std::to_string(code)};
    return {};
}

// Gathers all mismatches instead of stopping at the first, so one step can report a wrong status,
// a wrong code and wrong properties together.
StepResult runStep(const Session &session, const Step &step) {
    StepResult r{runHomeCommand(session, step.command), {}, {}};
    // The walk's changes are real ones, in the audit trail like any other.
    auditCommand(step.command, r.report);
    if (r.report.status != step.status) {
        r.problems.push_back("exit status " + std::to_string(static_cast<int>(r.report.status)) + ", expected " +
                             std::to_string(static_cast<int>(step.status)));
    }
    // The exception code is checked in addition to the exit status, so a refused step must match
    // both.
    if (step.refusal) {
        std::vector<std::string> more = refusalProblems(r.report, *step.refusal);
        r.problems.insert(r.problems.end(), more.begin(), more.end());
    }
    for (const Expectation &e : step.expect) {
        // Without an instance there is nothing to compare, and the step is judged by its status
        // and refusal alone.
        if (!r.report.instance) break;
        std::string found = valueOf(*r.report.instance, e.property);
        if (found != e.value) r.problems.push_back(e.property + " is " + found + ", expected " + e.value);
    }
    // The listing reads the file system directly, not through the provider. Dereferencing the name
    // relies on readOf having set it for the reads in plan.
    if (step.command.request.operation == Operation::getInstance && r.report.exists == true) {
        r.contents = listDir(*step.command.request.name);
    }
    return r;
}

void printStep(const Session &session, std::size_t index, const Step &step, const StepResult &r) {
    std::cout << "\n== step " << index + 1 << ": " << step.title << "\n";
    printReport(std::cout, r.report, session.verbose);
    if (!r.contents.empty()) {
        std::cout << "  contents:";
        for (const std::string &name : r.contents) std::cout << " " << name;
        std::cout << "\n";
    }
    for (const std::string &problem : r.problems) std::cout << "  NOT AS EXPECTED: " << problem << "\n";
}

// expectedRefusal is null for a step that names no code, while contents and problems are arrays
// even when empty.
nlohmann::ordered_json stepJson(const Session &session, const Step &step, const StepResult &r) {
    return {{"title", step.title},
            {"expectedStatus", static_cast<int>(step.status)},
            {"expectedRefusal", step.refusal ? nlohmann::ordered_json(*step.refusal) : nlohmann::ordered_json()},
            {"report", reportJson(r.report, session.verbose)},
            {"contents", r.contents},
            {"problems", r.problems},
            {"asExpected", r.problems.empty()}};
}

// Makes the scratch directory, its skeleton and policy, and runs the steps.
int walk(const Session &given, const std::string &scratch, const Account &user) {
    // Must come before the steps run, because the create request names this directory as its
    // skeleton.
    makeSkeleton(scratch + "/skel");
    Session session = given;
    // A policy the caller gave is left in force. Otherwise the grant goes to the running user,
    // even when the home is made for nobody, and the session copy and cim_setPolicyFile both get
    // the new path.
    if (!session.policyGiven) {
        session.policyFile = scratch + "/policy";
        writeFile(session.policyFile, "# written by cimom example\n" + user.name + ": " + contract::kReadRight + ", " +
                                          contract::kManageRight + "\n");
        cim_setPolicyFile(session.policyFile.c_str());
    }
    // The provider changes only a user's home: root's walk makes one for nobody.
    std::optional<Account> nobody = user.uid == 0 ? accountByName("nobody") : std::nullopt;
    // Falls back to the running user when there is no account called nobody.
    std::vector<Step> steps = plan(scratch, nobody ? *nobody : user);
    if (!session.json) std::cout << "scratch directory: " << scratch << " (skeleton in skel/)\n";
    nlohmann::ordered_json out{{"schema", kJsonSchema}, {"command", "example"}, {"scratchDirectory", scratch},
                               {"steps", nlohmann::ordered_json::array()}};
    bool allWell = true;
    // A failed step does not end the walk, so later steps may fail merely because an earlier one
    // did; the first problem is the one to look at.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        StepResult r = runStep(session, steps[i]);
        allWell = allWell && r.problems.empty();
        // JSON steps are collected and printed once at the end, so that standard output holds a
        // single document.
        if (session.json) out["steps"].push_back(stepJson(session, steps[i], r));
        else printStep(session, i, steps[i], r);
    }
    const std::string summary =
        std::string("example ") + (allWell ? "succeeded: every step went as expected" : "FAILED: see the steps above");
    const Status status = allWell ? Status::done : Status::failed;
    if (session.json) {
        out["ok"] = allWell;
        out["status"] = static_cast<int>(status);
        out["summary"] = summary;
        std::cout << out.dump(2) << "\n";
    } else {
        std::cout << "\n" << summary << "\n";
    }
    return static_cast<int>(status);
}

} // namespace

// Owns the scratch directory from creation to removal. The effective user's name is needed for the
// home path and the policy line, so without one it returns 1 before creating anything.
int runExample(const Session &session, const ExampleOptions &options) {
    std::optional<Account> user = accountByUid(geteuid());
    if (!user) {
        std::cerr << "cimom: the running user has no user name\n";
        return 1;
    }
    std::string scratch;
    // Stays 1 if makeScratch or walk throws a runtime_error, which is reported below and still
    // leads to the clean-up.
    int status = 1;
    try {
        scratch = makeScratch();
        status = walk(session, scratch, *user);
    } catch (const std::runtime_error &e) {
        std::cerr << "cimom: example: " << e.what() << "\n";
    }
    // Empty means makeScratch threw, so there is nothing to keep or remove.
    if (scratch.empty()) return status;
    if (options.keep) {
        // Goes to standard error to leave JSON on standard output intact.
        std::cerr << "cimom: example: kept " << scratch << "\n";
    } else {
        removeTree(scratch);
    }
    return status;
}

} // namespace cimom
