// measure.cpp: how each figure is taken. Creates and deletes start after
// sync(), so write-back of the previous step is not charged to the next
// one; the provider runs in this process, the peers as the administrator's
// shell starts them.
#include "measure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

#include "allocationCount.h"
#include "benchClock.h"
#include "copyFloor.h"
#include "ownershipProbe.h"
#include "providerClient.h"
#include "unlinkFloor.h"

namespace bench {
namespace {

constexpr uid_t kOwner = 65534;
constexpr gid_t kOwnerGroup = 65534;
constexpr mode_t kHomeMode = 0750; // the mode every create asks for
constexpr char kOwnerSpec[] = "65534:65534";
// One-shot commands timed for the start figure.
constexpr int kStartRuns = 31;

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }

std::string describe(const std::vector<std::string> &argv) {
    std::string s;
    for (const auto &a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

// The argument lists of the peers, one place for all uses.
std::vector<std::string> cpArgs(const Setup &s, const std::string &from, const std::string &to) {
    return {s.peers.cp, "-r", "--preserve=mode", from, to};
}
std::vector<std::string> cpaArgs(const Setup &s, const std::string &from, const std::string &to) {
    return {s.peers.cp, "-a", from, to};
}
std::vector<std::string> chownArgs(const Setup &s, const std::string &dir) {
    return {s.peers.chown, "-R", kOwnerSpec, dir};
}
std::vector<std::string> rmArgs(const Setup &s, const std::string &dir) { return {s.peers.rm, "-rf", dir}; }
// The arguments the provider's own move passes.
std::vector<std::string> mvArgs(const Setup &s, const std::string &from, const std::string &to) {
    return {s.peers.mv, "-T", "--", from, to};
}
// The object manager's command line sending the same requests as the
// benchmark does in process; its log goes to the scratch directory.
std::vector<std::string> cimomArgs(const Setup &s, std::vector<std::string> command) {
    std::vector<std::string> argv = {s.cimom, "--log-file", s.scratch + "/cimom.log"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}
std::vector<std::string> cimomCreateArgs(const Setup &s, const std::string &skel, const std::string &home) {
    return cimomArgs(s, {"create", home, "--uid", "65534", "--group", "nogroup", "--skel", skel, "--mode", "750"});
}
std::vector<std::string> cimomDeleteArgs(const Setup &s, const std::string &home) {
    return cimomArgs(s, {"delete", home});
}

RunResult runChecked(const std::vector<std::string> &argv, bool sample = false) {
    RunResult r = runProgram(argv, sample);
    if (!r.succeeded()) fail(describe(argv) + ": exit status " + std::to_string(r.status));
    return r;
}

// Whether each timing starts from a clean page cache. A move writes next to
// nothing, and after a sync the first metadata change of either side may
// wait for the journal, so moves are timed without one.
enum class Sync { before, none };

double timePeer(const std::vector<std::string> &argv, Sync sync = Sync::before) {
    if (sync == Sync::before) ::sync();
    return runChecked(argv).seconds;
}

// A created home must hold the whole skeleton and belong to the user.
void checkHome(const std::string &home, const TreeStats &expected) {
    struct stat st;
    if (::lstat(home.c_str(), &st) != 0 || st.st_uid != kOwner) fail(home + ": not created or not given away");
    if (countTree(home).objects() != expected.objects()) fail(home + ": copy incomplete");
}

struct Homes {
    std::string provider, provided, copied, moved, archived, commanded, floored, floorProcess;
    explicit Homes(const std::string &base)
        : provider(base + "-p"), provided(base + "-p-moved"), copied(base + "-c"), moved(base + "-c-moved"),
          archived(base + "-a"), commanded(base + "-m"), floored(base + "-f"), floorProcess(base + "-fp") {}
    void removeAll() const {
        for (const std::string *p : {&provider, &provided, &copied, &moved, &archived, &commanded, &floored, &floorProcess})
            removeTree(*p);
    }
};

// The copy floor as a process of its own, started as cimom is.
std::vector<std::string> copyFloorArgs(const Setup &s, const std::string &skel, const std::string &home) {
    return {s.self, "request", "copyfloor", skel, home};
}

double timeCopyFloor(const Skeleton &skel, const std::string &home) {
    ::sync();
    double start = now();
    if (!copyFloor(skel.path, home, kOwner, kOwnerGroup, kHomeMode)) fail(home + ": the copy floor failed");
    double seconds = now() - start;
    checkHome(home, skel.stats);
    return seconds;
}

// The create request in process; the ownership walk is timed from the end
// of the copy to the end of the request.
void timedCreate(const Skeleton &skel, const Homes &h, TreeResult &t) {
    Request req = Request::create(skel.path, h.provider);
    ::sync();
    probe::arm();
    double start = now();
    std::string error = sendCreate(req);
    double end = now();
    double copyEnd = probe::copyEnd();
    if (!error.empty()) fail(error);
    if (copyEnd <= 0) fail("create of " + h.provider + ": no end of the copy was seen");
    checkHome(h.provider, skel.stats);
    t.samples["create.provider"].push_back(end - start);
    t.samples["chown.provider_walk"].push_back(end - copyEnd);
}

template <typename Send>
double timeProvider(const Request &req, Send send, Sync sync = Sync::before) {
    if (sync == Sync::before) ::sync();
    double start = now();
    std::string error = send(req);
    double seconds = now() - start;
    if (!error.empty()) fail(error);
    return seconds;
}

// Runs the sides of one comparison in turn, each repetition starting with
// the next side, so that no side always meets what another left behind.
void inTurn(int rep, const std::vector<std::function<void()>> &sides) {
    for (std::size_t i = 0; i < sides.size(); ++i) sides[(static_cast<std::size_t>(rep) + i) % sides.size()]();
}

double timeFloor(const std::string &home) {
    std::vector<Removal> list = listForRemoval(home);
    ::sync();
    double start = now();
    if (!unlinkFloor(list)) fail(home + ": the unlink floor failed");
    return now() - start;
}

// One repetition: each piece of work by the provider in process, by the
// object manager's command line when there is one, and by the peers.
void repetition(const Setup &s, const Skeleton &skel, const Homes &h, int rep, TreeResult &t) {
    std::vector<std::function<void()>> creates = {
        [&] { timedCreate(skel, h, t); },
        [&] {
            double cp = timePeer(cpArgs(s, skel.path, h.copied));
            // No sync between the copy and the walk, as inside a create request.
            double chown = timePeer(chownArgs(s, h.copied), Sync::none);
            t.samples["create.cp"].push_back(cp);
            t.samples["create.chown_r"].push_back(chown);
            t.samples["create.cp_chown"].push_back(cp + chown);
        }};
    creates.push_back([&] { t.samples["create.floor"].push_back(timeCopyFloor(skel, h.floored)); });
    if (!s.cimom.empty()) {
        creates.push_back([&] { t.samples["create.cimom"].push_back(timePeer(cimomCreateArgs(s, skel.path, h.commanded))); });
        creates.push_back(
            [&] { t.samples["create.floor_process"].push_back(timePeer(copyFloorArgs(s, skel.path, h.floorProcess))); });
    }
    inTurn(rep, creates);
    if (!s.cimom.empty()) {
        checkHome(h.commanded, skel.stats);
        checkHome(h.floorProcess, skel.stats);
    }
    removeTree(h.floored);
    removeTree(h.floorProcess);
    t.samples["create.cp_a"].push_back(timePeer(cpaArgs(s, skel.path, h.archived)));

    ::sync();
    inTurn(rep, {[&] {
                     t.samples["move.provider"].push_back(
                         timeProvider(Request::move(h.provider, h.provided), sendMove, Sync::none));
                 },
                 [&] { t.samples["move.mv"].push_back(timePeer(mvArgs(s, h.copied, h.moved), Sync::none)); }});

    std::vector<std::function<void()>> deletes = {
        [&] { t.samples["delete.provider"].push_back(timeProvider(Request::remove(h.provided), sendRemove)); },
        [&] { t.samples["delete.rm_rf"].push_back(timePeer(rmArgs(s, h.moved))); },
        [&] { t.samples["delete.floor"].push_back(timeFloor(h.archived)); }};
    if (!s.cimom.empty())
        deletes.push_back([&] { t.samples["delete.cimom"].push_back(timePeer(cimomDeleteArgs(s, h.commanded))); });
    inTurn(rep, deletes);
    for (const std::string *gone : {&h.provided, &h.commanded}) {
        struct stat st;
        if (::lstat(gone->c_str(), &st) == 0) fail(*gone + ": not deleted");
    }
}

// ---- system calls ------------------------------------------------------------------

SyscallCount traced(const Setup &s, const std::vector<std::string> &argv, const std::string &file) {
    std::vector<std::string> full = {s.peers.strace, "-f", "-qq", "-o", file};
    full.insert(full.end(), argv.begin(), argv.end());
    runChecked(full);
    return countTrace(file);
}

// Calls of each command on one skeleton, keyed as the timings are.
std::map<std::string, SyscallCount> traceAll(const Setup &s, const Skeleton &skel) {
    Homes h(s.scratch + "/trace-" + skel.name);
    std::string file = s.scratch + "/trace.txt";
    std::map<std::string, SyscallCount> c;
    runChecked({s.peers.strace, "-f", "-qq", "-o", file, s.self, "request", "create", skel.path, h.provider});
    c["create.provider"] = countTrace(file, probe::kRequestStart, probe::kRequestEnd);
    c["chown.provider_walk"] = countTrace(file, probe::kCopyEnd, probe::kRequestEnd);
    c["create.cp"] = traced(s, cpArgs(s, skel.path, h.copied), file);
    c["create.chown_r"] = traced(s, chownArgs(s, h.copied), file);
    c["create.cp_a"] = traced(s, cpaArgs(s, skel.path, h.archived), file);
    runChecked({s.peers.strace, "-f", "-qq", "-o", file, s.self, "request", "delete", h.provider});
    c["delete.provider"] = countTrace(file, probe::kRequestStart, probe::kRequestEnd);
    c["delete.rm_rf"] = traced(s, rmArgs(s, h.copied), file);
    runChecked({s.peers.strace, "-f", "-qq", "-o", file, s.self, "request", "unlink", h.archived});
    c["delete.floor"] = countTrace(file, probe::kRequestStart, probe::kRequestEnd);
    runChecked({s.peers.strace, "-f", "-qq", "-o", file, s.self, "request", "copyfloor", skel.path, h.floored});
    c["create.floor"] = countTrace(file, probe::kRequestStart, probe::kRequestEnd);
    h.removeAll();
    ::unlink(file.c_str());
    for (const auto &[key, count] : c)
        if (!count.foundMarkers) fail("trace of " + key + " lacks its markers");
    SyscallCount &sum = c["create.cp_chown"];
    for (const char *part : {"create.cp", "create.chown_r"}) {
        sum.total += c[part].total;
        for (const auto &[name, n] : c[part].byName) sum.byName[name] += n;
    }
    return c;
}

// ---- get instance --------------------------------------------------------------------

// Calls per second of `call` made on `threads` threads at once for about
// `seconds`; each thread prepares with `setUp` before the clock starts.
template <typename SetUp, typename Call>
double callRate(int threads, double seconds, SetUp setUp, Call call) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::atomic<std::uint64_t> total{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            auto state = setUp();
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            std::uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                for (int k = 0; k < 64; ++k)
                    if (!call(state)) failed = true;
                n += 64;
            }
            total.fetch_add(n);
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    double start = now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &w : workers) w.join();
    double elapsed = now() - start;
    if (failed) fail("get instance or stat() failed");
    return static_cast<double>(total.load()) / elapsed;
}

} // namespace

TreeResult measureTree(const Setup &s, const Skeleton &skel) {
    TreeResult t{skel.name, skel.stats, {}};
    Homes h(s.scratch + "/home-" + skel.name);
    try {
        for (int i = 0; i < s.reps; ++i) repetition(s, skel, h, i, t);
    } catch (...) {
        h.removeAll();
        throw;
    }
    return t;
}

SyscallResult countSyscalls(const Setup &s, const Skeleton &skel, const Skeleton &empty) {
    std::map<std::string, SyscallCount> tree = traceAll(s, skel), base = traceAll(s, empty);
    SyscallResult r{skel.name, skel.stats.objects(), {}, {}};
    double below = static_cast<double>(skel.stats.objects() - empty.stats.objects());
    for (const auto &[key, count] : tree) {
        r.perObject[key] = (static_cast<double>(count.total) - static_cast<double>(base[key].total)) / below;
        r.calls[key] = count.byName;
    }
    return r;
}

ResourceResult measureResources(const Setup &s, const Skeleton &skel) {
    ResourceResult r{skel.name, {}, 0};
    Homes h(s.scratch + "/res-" + skel.name);
    r.idleRssKiB = runChecked({s.self, "request", "idle"}, true).maxRssKiB;
    auto run = [&](const char *key, const std::vector<std::string> &argv) {
        ::sync();
        r.runs[key] = runChecked(argv, true);
    };
    run("provider.create", {s.self, "request", "create", skel.path, h.provider});
    run("cp", cpArgs(s, skel.path, h.copied));
    run("chown_r", chownArgs(s, h.copied));
    run("provider.delete", {s.self, "request", "delete", h.provider});
    run("rm_rf", rmArgs(s, h.copied));
    if (!s.cimom.empty()) {
        run("cimom.create", cimomCreateArgs(s, skel.path, h.commanded));
        run("cimom.delete", cimomDeleteArgs(s, h.commanded));
    }
    h.removeAll();
    return r;
}

StartResult measureStart(const Setup &s, const std::string &home) {
    StartResult r;
    if (s.cimom.empty()) return r;
    // A get instance of one directory is all a one-shot command does beyond
    // starting; the program that does nothing is the floor of a start.
    std::vector<std::string> get = cimomArgs(s, {"get", home}), nothing = {s.peers.true_};
    for (int i = 0; i < kStartRuns; ++i)
        inTurn(i, {[&] { r.cimom.push_back(timePeer(get, Sync::none)); },
                   [&] { r.floor.push_back(timePeer(nothing, Sync::none)); }});
    return r;
}

GetResult measureGet(const std::string &base, int threads, int blocks, double blockSeconds) {
    // Each thread asks for a home of its own, as clients serving different
    // users do, so neither side measures contention on one directory entry.
    std::vector<std::string> homes;
    for (int i = 0; i < threads; ++i) {
        homes.push_back(base + "/get-" + std::to_string(i));
        if (::mkdir(homes.back().c_str(), 0750) != 0) fail("cannot make " + homes.back());
    }
    std::atomic<int> next{0};
    auto home = [&] { return homes[static_cast<std::size_t>(next.fetch_add(1)) % homes.size()].c_str(); };
    auto getSetUp = [&] {
        cim_setPrincipal("root");
        return Request::get(home());
    };
    auto get = [](const Request &r) { return sendGet(r); };
    auto statCall = [](const char *path) {
        struct stat st;
        return ::stat(path, &st) == 0;
    };
    GetResult g;
    g.threads = threads;
    // Interleaved blocks, so drift affects each side alike.
    for (int b = 0; b < blocks; ++b) {
        for (int n : {1, threads}) {
            next = 0;
            (n == 1 ? g.getOne : g.getMany).push_back(callRate(n, blockSeconds, getSetUp, get));
            next = 0;
            (n == 1 ? g.statOne : g.statMany).push_back(callRate(n, blockSeconds, home, statCall));
        }
    }
    if (allocations::available()) {
        constexpr int kCalls = 1000;
        Request r = Request::get(homes.front());
        allocations::start();
        for (int i = 0; i < kCalls; ++i)
            if (!sendGet(r)) fail("get instance failed");
        g.allocationsPerCall = static_cast<double>(allocations::stop()) / kCalls;
    }
    for (const std::string &h : homes) ::rmdir(h.c_str());
    return g;
}

int childRequest(const std::vector<std::string> &args) {
    if (cim_setPrincipal("root") != 0) return 2;
    std::string verb = args.empty() ? "" : args[0];
    if (verb == "idle" && args.size() == 1) {
        // Long enough for the sampler to read the resident size of a child
        // that is ready to send a request.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return 0;
    }
    bool create = verb == "create" && args.size() == 3;
    bool copy = verb == "copyfloor" && args.size() == 3;
    bool floor = verb == "unlink" && args.size() == 2;
    if (!create && !copy && !floor && !(verb == "delete" && args.size() == 2)) {
        std::fprintf(stderr, "request: create SKELETON HOME | copyfloor SKELETON HOME | delete HOME | unlink HOME | idle\n");
        return 2;
    }
    Request req = create || copy ? Request::create(args[1], args[2]) : Request::remove(args[1]);
    std::vector<Removal> removals = floor ? listForRemoval(args[1]) : std::vector<Removal>{};
    probe::markTrace(true);
    probe::arm();
    probe::mark(probe::kRequestStart);
    std::string error = create  ? sendCreate(req)
                        : copy  ? (copyFloor(args[1], args[2], kOwner, kOwnerGroup, kHomeMode) ? "" : "the copy floor failed")
                        : floor ? (unlinkFloor(removals) ? "" : "the unlink floor failed")
                                : sendRemove(req);
    probe::mark(probe::kRequestEnd);
    if (error.empty()) return 0;
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}

} // namespace bench
