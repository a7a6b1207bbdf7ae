// FaultSweepTest.cpp: every C library call a request makes, failed in turn.
// Each request runs once counting its calls, then once per call site (each
// wrapped call, each use up to its count) with that use failing. Every run
// happens in a child process inside a scratch root and is judged: no crash,
// the failure reported in documented words (or logged and passed over), the
// rest of the scratch tree (the skeleton and a decoy among it) unchanged, no
// record or descriptor lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "faultInject.h"
#include "reliability.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace wbemtest;
using namespace reliab;

namespace {

constexpr const char kSkel[] = "/w/skel";
constexpr const char kHome[] = "/w/home/joe";
constexpr const char kNewHome[] = "/w/home/new/joe";
constexpr const char kMoved[] = "/w/export/a/joe";
constexpr const char kDecoy[] = "/w/decoy";
constexpr mode_t kAskedMode = 0710; // the digits 7, 1, 0 every request carries

struct Outcome {
    bool claimed = false; // the request's own result says it succeeded
    LastError error;
    std::vector<Entry> entries;
    std::string instanceDigits; // get: owner, group, world digits and both flags
};

struct Request {
    const char *name;
    bool homeExists;                   // the fixture holds a home directory at kHome
    bool nullResult;                   // answers null either way: only the reports tell
    Records (*build)();                // the request's records, made before any call fails
    Outcome (*run)(Provider &, Records &);
    std::string (*effect)(const Outcome &, const Snapshot &before, const std::string &call);
};

// What an effect check answers for a state in which a documented failure
// stops: the request did nothing more, whether it reported why or not; or
// did nothing more and must have said why.
constexpr const char kSilentFailure[] = "stopped";
constexpr const char kReportedFailure[] = "stopped, reported";
// The start of an effect problem that no report makes documented.
constexpr const char kNeverDocumented[] = "never documented: ";

std::string compareTrees(const char *path, const Snapshot &want) {
    Snapshot got = snapshot(path);
    return got == want ? "" : std::string(path) + ":" + diff(want, got);
}

Snapshot expectedFromSkeleton() {
    return expectedHome(snapshot(kSkel), 65534, nogroupId(), kAskedMode);
}

Snapshot withTopMode(Snapshot s) {
    s["."].mode = S_IFDIR | kAskedMode;
    return s;
}

// A copy or its renames that stopped part way, the home still root's,
// leave a tree that is root's throughout: the copy gives objects away as it
// makes them, and a creation that fails before the ownership walk takes
// them back. Empty for any other state (a finished copy is the walk's to
// judge; a home given away passed over what it could not copy).
std::string partialCopyHandedOver(const Snapshot &got, const Snapshot &want) {
    bool sameNames = got.size() == want.size() &&
                     std::equal(got.begin(), got.end(), want.begin(), [](const auto &a, const auto &b) { return a.first == b.first; });
    auto top = got.find(".");
    if (sameNames || top == got.end() || top->second.uid != 0) return "";
    for (const auto &[name, node] : got)
        if (node.uid != 0 || node.gid != 0)
            return kNeverDocumented + ("a partial copy holds " + name + " owned by " + std::to_string(node.uid));
    return "";
}

// A new home directory: complete; or empty but finished, when the skeleton
// itself could not be opened or examined (an unreadable source copies
// nothing); or empty as its making left it, when the copy stopped at once;
// or a partial copy that is root's throughout.
std::string createdHome(const char *path, const std::string &call) {
    Snapshot want = expectedFromSkeleton();
    std::string complete = compareTrees(path, want);
    if (complete.empty()) return "";
    Snapshot got = snapshot(path);
    if (std::string handed = partialCopyHandedOver(got, want); !handed.empty()) return handed;
    if (got.size() != 1) return complete;
    const Node &top = got["."];
    if (top == Node{S_IFDIR | 0750, 0, 0, ""}) return kReportedFailure;
    bool skeletonUnseen = call == "open" || call == "openat" || call == "fstat";
    if (skeletonUnseen && top == Node{S_IFDIR | kAskedMode, 65534, nogroupId(), ""}) return "";
    return complete;
}

Records buildCreate() {
    return Records(makePath({{"Name", kNewHome}}), makeInstance(homeProps(kNewHome, kSkel, "7", "1", "0")));
}

Records buildModify(const char *newPath) {
    Props props = homeProps(kHome, kSkel, "7", "1", "0");
    if (newPath) props.push_back({"newPathName", newPath});
    return Records(makePath({{"Name", kHome}}), makeInstance(props));
}

Records buildByPath() { return Records(makePath({{"Name", kHome}}), nullptr); }

Outcome sendModify(Provider &p, Records &r) {
    Outcome o;
    o.claimed = p.cp_setInstance(r.path, r.instance) != 0;
    return o;
}

const Request kRequests[] = {
    {"create", false, true, buildCreate,
     [](Provider &p, Records &r) {
         p.cp_createInstance(r.path, r.instance);
         return Outcome{};
     },
     [](const Outcome &, const Snapshot &, const std::string &call) { return createdHome(kNewHome, call); }},
    {"modify same path", true, false, [] { return buildModify(nullptr); }, sendModify,
     [](const Outcome &, const Snapshot &before, const std::string &) { return compareTrees(kHome, withTopMode(before)); }},
    {"modify creating", false, false, [] { return buildModify(nullptr); }, sendModify,
     [](const Outcome &, const Snapshot &, const std::string &call) { return createdHome(kHome, call); }},
    {"modify move", true, false, [] { return buildModify(kMoved); }, sendModify,
     [](const Outcome &, const Snapshot &before, const std::string &) {
         if (exists(kHome)) return std::string("the old path is still there");
         return compareTrees(kMoved, withTopMode(before));
     }},
    {"delete", true, false, buildByPath,
     [](Provider &p, Records &r) {
         Outcome o;
         o.claimed = p.cp_deleteInstance(r.path) != 0;
         return o;
     },
     [](const Outcome &, const Snapshot &before, const std::string &) {
         if (!exists(kHome)) return std::string();
         // Untouched: the walk could not start (reported nowhere), or its
         // first removal failed.
         return snapshot(kHome) == before ? std::string(kSilentFailure) : std::string("the tree is still there");
     }},
    {"get", true, false, buildByPath,
     [](Provider &p, Records &r) {
         Outcome o;
         if (CCIMInstance *inst = p.cp_getInstance(r.path)) {
             o.claimed = true;
             for (const char *n : {"ownerPerms", "groupPerms", "worldPerms", "homeDirForceModify", "homeDirAllowModifyServer"})
                 o.instanceDigits += propertyValue(inst, n);
             cim_freeInstance(inst);
         }
         return o;
     },
     [](const Outcome &o, const Snapshot &, const std::string &call) {
         // A directory stat cannot examine reads as 7, 5, 0 and not missing.
         bool statFailed = call == "stat" || call == "fstatat" || call == "lstat" || call == "fstat" ||
                           call == "open" || call == "openat";
         if (o.instanceDigits == "75500" || (statFailed && o.instanceDigits == "75000")) return std::string();
         return "instance digits and flags " + o.instanceDigits;
     }},
};

// The errno each call fails with; some calls are also interrupted, which a
// request must retry and then succeed as if nothing had happened.
int errorFor(const std::string &call) {
    static const std::map<std::string, int> table = {
        {"open", EACCES},   {"openat", EACCES}, {"read", EIO},       {"write", ENOSPC},   {"fstat", EACCES},
        {"fstatat", EACCES}, {"stat", EACCES},  {"lstat", EACCES},   {"mkdir", EACCES},   {"mkdirat", EACCES},
        {"chmod", EPERM},   {"fchmod", EPERM},  {"fchmodat", EPERM}, {"chown", EPERM},    {"fchown", EPERM},
        {"lchown", EPERM},  {"fchownat", EPERM}, {"rename", EBUSY},  {"renameat", EBUSY}, {"unlink", EBUSY},
        {"unlinkat", EBUSY}, {"rmdir", EBUSY},  {"vfork", EAGAIN},   {"waitpid", ECHILD}, {"execl", ENOENT},
        {"strdup", ENOMEM}, {"malloc", ENOMEM}, {"calloc", ENOMEM},  {"getgrnam_r", EIO}, {"getgrgid_r", EIO},
        {"close", EIO},     {"pthread_setspecific", ENOMEM}};
    auto it = table.find(call);
    return it == table.end() ? EIO : it->second;
}
constexpr const char *kInterruptible[] = {"read", "write", "waitpid", "copy_file_range"};

// Everything of the scratch tree but the request's own trees and the
// parents it may make for them.
Snapshot outsideRequest() {
    Snapshot s = snapshot("/w");
    std::erase_if(s, [](const auto &entry) {
        for (const char *own : {"home/joe", "home/new", "export/a"})
            if (entry.first.rfind(own, 0) == 0) return true;
        return false;
    });
    return s;
}

void makeFixture(const Request &req) {
    ScratchDir::removeTree("/w");
    for (const char *d : {"/w", "/w/home", "/w/export"}) ::mkdir(d, 0755);
    makeSkeleton(kSkel);
    makeSkeleton(kDecoy, "decoy");
    if (req.homeExists) {
        makeSkeleton(kHome, "home");
        ::chmod(kHome, 0755);
        ::chown(kHome, 65534, 65534); // the requests' uid: the provider changes only that user's home
    }
}

// A create request claims success when it recorded no exception and logged
// nothing but failures it passes over.
bool claimedByReports(const Outcome &o) {
    return o.error.code < 0 && std::none_of(o.entries.begin(), o.entries.end(), [](const Entry &e) {
               return e.kind == CIM_CAPTURE_LOG && !detailIn(kPassOverDetails, e.message);
           });
}

bool isAllocation(const std::string &call) { return call == "malloc" || call == "calloc" || call == "strdup"; }

// The verdict on one run: empty when its outcome is a documented one.
std::string judge(const Outcome &o, bool nullResult, const std::string &effectProblem, const std::string &call,
                  int error) {
    if (std::string u = undocumentedEntry(o.entries); !u.empty()) return u;
    if (o.error.code >= 0 && !exceptionDocumented(o.error)) return "undocumented " + describe(o.error);
    bool logged = false, passedOver = false;
    for (auto &e : o.entries)
        if (e.kind == CIM_CAPTURE_LOG) {
            logged = true;
            passedOver = passedOver || detailIn(kPassOverDetails, e.message);
        }
    bool reported = o.error.code >= 0 || logged;
    if (effectProblem.rfind(kNeverDocumented, 0) == 0) return effectProblem;
    if (error == EINTR) {
        if (!o.claimed || !effectProblem.empty() || reported)
            return "an interrupted " + call + " was not retried: " + describe(o.error) +
                   (effectProblem.empty() ? "" : "; " + effectProblem);
        return "";
    }
    if (effectProblem.empty()) return "";
    // A state in which a documented failure stops, reported or not. A request
    // that answers for itself claims it as success only after a pass-over (a
    // home directory that cannot be read is left in place).
    if (effectProblem == kSilentFailure)
        return o.claimed && !nullResult && !passedOver ? "reported success, but it stopped early" : "";
    if (effectProblem == kReportedFailure)
        return reported && (nullResult || !o.claimed) ? "" : "stopped early without saying why";
    if (o.claimed && !passedOver) return "reported success, but " + effectProblem;
    if (!reported && !(isAllocation(call) && !o.claimed)) return "failed without any report: " + effectProblem;
    return "";
}

struct Verdict {
    std::string problem; // empty: documented
    std::map<std::string, int> counts;
};

// Runs the request once in a child, with `call`'s nth use failing (nth 0:
// counting only), and returns the child's verdict and call counts.
Verdict runOnce(Provider &p, const Request &req, const std::string &call, int nth, int error) {
    int fds[2];
    if (::pipe(fds) != 0) return {"pipe failed", {}};
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        makeFixture(req);
        Snapshot before = req.homeExists ? snapshot(kHome) : Snapshot{}, outside = outsideRequest();
        std::string out;
        {
            AsPrincipal root;
            Records records = req.build();
            long liveRecords = cim_liveRecords();
            int openFds = openDescriptorCount();
            if (nth == 0) fault::count();
            else fault::arm(call, nth, error);
            Outcome o = req.run(p, records);
            bool fired = nth == 0 || fault::fired();
            std::string counts;
            if (nth == 0)
                for (const char *const *c = fault::kCalls; *c; ++c) counts += std::string(*c) + "=" + std::to_string(fault::calls(*c)) + "\n";
            fault::disarm();
            o.error = takeLastError(p.cp_getLastError);
            o.entries = captured();
            if (req.nullResult) o.claimed = claimedByReports(o);
            std::string problem = judge(o, req.nullResult, req.effect(o, before, call), call, error);
            if (problem.empty()) problem = reportsDisagree(o.entries, reportedObjects());
            if (Snapshot now = outsideRequest(); problem.empty() && now != outside)
                problem = "outside the request's trees:" + diff(outside, now);
            if (problem.empty() && cim_liveRecords() != liveRecords)
                problem = "records leaked: " + std::to_string(cim_liveRecords() - liveRecords);
#if defined(__SANITIZE_ADDRESS__)
            // The child leaves with _exit, so the leak checker is asked here.
            if (problem.empty() && __lsan_do_recoverable_leak_check() != 0) problem = "heap leaked (report above)";
#endif
            if (problem.empty() && call != "close" && openDescriptorCount() != openFds)
                problem = "descriptors leaked: " + std::to_string(openDescriptorCount() - openFds);
            if (problem.empty() && nth == 0 && (o.error.code >= 0 || !o.entries.empty()))
                problem = "the request fails without any fault: " + describe(o.error);
            if (!fired) problem.clear(); // the use was not reached this time: nothing to judge
            out = (problem.empty() ? "ok\n" : "problem " + problem + "\n") + counts;
        }
        ssize_t unused = ::write(fds[1], out.data(), out.size());
        (void)unused;
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return {"crashed with signal " + std::to_string(WTERMSIG(status)), {}};
    Verdict v;
    std::string first = text.substr(0, text.find('\n'));
    if (first.rfind("problem ", 0) == 0) v.problem = first.substr(8);
    else if (first != "ok") v.problem = "no verdict (child exit " + std::to_string(WEXITSTATUS(status)) + ")";
    size_t pos = text.find('\n');
    while (pos != std::string::npos && pos + 1 < text.size()) {
        size_t end = text.find('\n', pos + 1), eq = text.find('=', pos + 1);
        if (eq < end) v.counts[text.substr(pos + 1, eq - pos - 1)] = std::atoi(text.c_str() + eq + 1);
        pos = end;
    }
    return v;
}

int sweep(Provider &p) {
    // Allocations are failed where the provider makes them; those of the
    // interface library belong to the object manager.
    fault::allocationsFrom("/libWBEMuser.so");
    int sites = 0, runs = 0, undocumented = 0;
    for (const Request &req : kRequests) {
        Verdict base = runOnce(p, req, "", 0, 0);
        if (!base.problem.empty()) {
            std::printf("UNDOCUMENTED %s without faults: %s\n", req.name, base.problem.c_str());
            ++undocumented;
            continue;
        }
        // The move program's child makes its own calls; its one execl is a site too.
        base.counts["execl"] = base.counts["vfork"];
        for (auto &[call, count] : base.counts) {
            for (int nth = 1; nth <= count; ++nth) {
                ++sites;
                std::vector<int> errors = {errorFor(call)};
                if (std::find(std::begin(kInterruptible), std::end(kInterruptible), call) != std::end(kInterruptible))
                    errors.push_back(EINTR);
                for (int error : errors) {
                    ++runs;
                    Verdict v = runOnce(p, req, call, nth, error);
                    if (v.problem.empty()) continue;
                    ++undocumented;
                    std::printf("UNDOCUMENTED %s, %s #%d failing with %s: %s\n", req.name, call.c_str(), nth,
                                strerrorname_np(error), v.problem.c_str());
                }
            }
        }
    }
    std::printf("reliability: faults: %d sites swept, %d runs, %d undocumented\n", sites, runs, undocumented);
    return undocumented == 0 ? 0 : 1;
}

TEST(FaultSweep, EveryFailingCallIsReportedAndLeavesNothingBehind) {
    Provider p;
    int rc = runInScratchRoot([&] { return sweep(p); });
    EXPECT_EQ(rc, 0) << "runs with an undocumented outcome are listed above";
}

// A report that cannot be stored leaves the slot's earlier exception intact
// and owned by the slot, and loses no record.
TEST(FaultSweep, LastErrorSurvivesASlotThatCannotBeSet) {
    Provider p;
    int rc = runInScratchRoot([&] {
        AsPrincipal root;
        Records refused(makePath({{"Name", "/"}}), nullptr), keyless(makePath({{"CSName", "host"}}), nullptr);
        long live = cim_liveRecords();
        p.cp_deleteInstance(refused.path);
        {
            fault::Scope failStore("pthread_setspecific", 1, ENOMEM);
            p.cp_deleteInstance(keyless.path);
            if (!fault::fired()) return 2;
        }
        LastError kept = takeLastError(p.cp_getLastError);
        bool ok = kept == LastError{1, "Attempting to delete an important directory", "deleteHomeDir"} &&
                  takeLastError(p.cp_getLastError).code < 0 && cim_liveRecords() == live;
        return ok ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
