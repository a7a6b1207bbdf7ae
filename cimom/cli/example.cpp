// example.cpp: `cimom example`, a whole walk through the provider in a
// scratch directory of its own: create a home directory from a small
// skeleton, read it, re-permission it, move it, delete it, read it again;
// then two requests the provider must refuse. Works for root and for any
// user: it brings a policy that grants the running user what the walk needs.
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
#include "commands.h"
#include "instanceOptions.h"
#include "output.h"
#include "requests.h"

namespace cimom {

namespace {

constexpr const char *kSkeletonFiles[] = {"local.login", "local.profile", "local.cshrc", "docs/readme.txt"};
constexpr const char kPolicyGrants[] = "vellmar.admin.usermgr.read, vellmar.admin.usermgr.manage";

struct Expectation {
    std::string property, value;
};

struct Step {
    std::string title;
    Request request;
    std::vector<Expectation> expect; // for reads: what the instance must say
    std::optional<int> refusal = std::nullopt; // a step that must fail: its exception code
};

struct StepResult {
    Outcome outcome;
    std::vector<std::string> problems; // expectations not met
    std::vector<std::string> contents; // a read of an existing directory
};

std::string scratchBase() {
    const char *tmp = getenv("TMPDIR");
    return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

std::string makeScratch() {
    std::string tmpl = scratchBase() + "/cimom-example.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("cannot make a scratch directory in " + scratchBase() + ": " + strerror(errno));
    return buf.data();
}

void removeTree(const std::string &path) {
    // Depth first, links removed and never followed, never leaving the file
    // system the scratch directory is on.
    nftw(path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
        (void)remove(p);
        return 0;
    }, 16,
         FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

void writeFile(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + strerror(errno));
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot write " + path);
}

void makeDir(const std::string &path) {
    if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path + ": " + strerror(errno));
}

void makeSkeleton(const std::string &skel) {
    makeDir(skel);
    makeDir(skel + "/docs");
    for (const char *file : kSkeletonFiles) writeFile(skel + "/" + file, std::string("# ") + file + "\n");
}

// The top level of a directory, sorted, subdirectories marked with '/'.
std::vector<std::string> listDir(const std::string &path) {
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) name += "/";
        names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

Request readOf(const std::string &path) {
    Request r;
    r.name = path;
    return r;
}

Request changeOf(Operation op, const std::string &path, InstanceOptions options, const Account &user) {
    options.uid = std::to_string(user.uid);
    Request r;
    r.operation = op;
    r.name = path;
    r.properties = buildProperties(options, path, {user.uid, user.gid, std::nullopt});
    return r;
}

Request refusedOf(Operation op, std::optional<std::string> path) {
    Request r;
    r.operation = op;
    r.name = std::move(path);
    return r;
}

std::vector<Expectation> existing(const char *owner, const char *group, const char *world) {
    return {{"homeDirForceModify", "0"}, {"ownerPerms", owner}, {"groupPerms", group}, {"worldPerms", world}};
}

std::vector<Step> plan(const std::string &scratch, const Account &user) {
    std::string home = scratch + "/home/" + user.name;
    std::string moved = scratch + "/moved/" + user.name;
    InstanceOptions create;
    create.skel = scratch + "/skel";
    create.mode = "750";
    InstanceOptions chmod700;
    chmod700.mode = "700";
    InstanceOptions move = chmod700;
    move.newPath = moved;
    return {
        {"create " + home + " from the skeleton, mode 750", changeOf(Operation::createInstance, home, create, user), {}},
        {"read it", readOf(home), existing("7", "5", "0")},
        {"change its permissions to 700", changeOf(Operation::setInstance, home, chmod700, user), {}},
        {"read it", readOf(home), existing("7", "0", "0")},
        {"move it to " + moved + " (its parent does not exist yet)", changeOf(Operation::setInstance, home, move, user), {}},
        {"read it at the new path", readOf(moved), existing("7", "0", "0")},
        {"delete it", [&] { Request r = readOf(moved); r.operation = Operation::deleteInstance; return r; }(), {}},
        {"read it: now missing", readOf(moved), {{"homeDirForceModify", "1"}, {"homeDirAllowModifyServer", "1"}}},
        {"enumerate the instances: refused, not supported", refusedOf(Operation::enumInstances, std::nullopt), {}, 5},
        {"delete /tmp: refused, a protected directory", refusedOf(Operation::deleteInstance, "/tmp"), {}, 1},
    };
}

std::string valueOf(const InstanceView &inst, const std::string &name) {
    for (const PropertyValue &p : inst.properties) {
        if (p.name == name) return p.value.value_or("(no value)");
    }
    return "(absent)";
}

// A refused step is as expected when it failed with its exception code.
std::vector<std::string> refusalProblems(const Outcome &outcome, int code) {
    if (outcome.succeeded) return {"the request succeeded; it should have been refused"};
    if (!outcome.exception) return {"no exception recorded; expected code " + std::to_string(code)};
    if (outcome.exception->code != code)
        return {"exception code " + std::to_string(outcome.exception->code) + ", expected " + std::to_string(code)};
    return {};
}

StepResult runStep(const Session &session, const Step &step) {
    StepResult r{perform(session.provider, step.request), {}, {}};
    if (step.refusal) r.problems = refusalProblems(r.outcome, *step.refusal);
    else if (!r.outcome.succeeded) r.problems.push_back("the request failed");
    for (const Expectation &e : step.expect) {
        if (!r.outcome.instance) break;
        std::string found = valueOf(*r.outcome.instance, e.property);
        if (found != e.value) r.problems.push_back(e.property + " is " + found + ", expected " + e.value);
    }
    if (step.request.operation == Operation::getInstance && step.request.name) {
        r.contents = listDir(*step.request.name);
    }
    return r;
}

void printStep(const Session &session, std::size_t index, const Step &step, const StepResult &r) {
    std::cout << "\n== step " << index + 1 << ": " << step.title << "\n";
    if (step.refusal) std::cout << "  (expected to fail with code " << *step.refusal << ")\n";
    printOutcome(std::cout, r.outcome, session.showDebug);
    if (!r.contents.empty()) {
        std::cout << "  contents:";
        for (const std::string &name : r.contents) std::cout << " " << name;
        std::cout << "\n";
    }
    for (const std::string &problem : r.problems) std::cout << "  NOT AS EXPECTED: " << problem << "\n";
}

nlohmann::ordered_json stepJson(const Session &session, const Step &step, const StepResult &r) {
    return {{"title", step.title},
            {"expectedRefusal", step.refusal ? nlohmann::ordered_json(*step.refusal) : nlohmann::ordered_json()},
            {"outcome", outcomeJson(r.outcome, session.showDebug)},
            {"contents", r.contents},
            {"problems", r.problems},
            {"asExpected", r.problems.empty()}};
}

// Makes the scratch directory, its skeleton and policy, and runs the steps.
int walk(const Session &session, const std::string &scratch, const Account &user) {
    makeSkeleton(scratch + "/skel");
    if (!session.policyGiven) {
        std::string policy = scratch + "/policy";
        writeFile(policy, "# written by cimom example\n" + user.name + ": " + kPolicyGrants + "\n");
        cim_setPolicyFile(policy.c_str());
    }
    std::vector<Step> steps = plan(scratch, user);
    if (!session.json) std::cout << "scratch directory: " << scratch << " (skeleton in skel/)\n";
    nlohmann::ordered_json out{{"scratchDirectory", scratch}, {"steps", nlohmann::ordered_json::array()}};
    bool allWell = true;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        StepResult r = runStep(session, steps[i]);
        allWell = allWell && r.problems.empty();
        if (session.json) out["steps"].push_back(stepJson(session, steps[i], r));
        else printStep(session, i, steps[i], r);
    }
    if (session.json) {
        out["succeeded"] = allWell;
        std::cout << out.dump(2) << "\n";
    } else {
        std::cout << "\nexample " << (allWell ? "succeeded: every step went as expected" : "FAILED: see the steps above")
                  << "\n";
    }
    return allWell ? 0 : 1;
}

} // namespace

int runExample(const Session &session, const ExampleOptions &options) {
    std::optional<Account> user = accountByUid(geteuid());
    if (!user) {
        std::cerr << "cimom: the running user has no user name\n";
        return 1;
    }
    std::string scratch;
    int status = 1;
    try {
        scratch = makeScratch();
        status = walk(session, scratch, *user);
    } catch (const std::runtime_error &e) {
        std::cerr << "cimom: example: " << e.what() << "\n";
    }
    if (scratch.empty()) return status;
    if (options.keep) {
        std::cerr << "cimom: example: kept " << scratch << "\n";
    } else {
        removeTree(scratch);
    }
    return status;
}

} // namespace cimom
