// MeetingTest.cpp: two requests that meet on one home (or on one missing
// parent): a move and a delete, a create and a delete, two creates, two
// creates below one new parent, two moves onto one target, a
// re-permission and a move. First on chosen schedules: one request is
// paused before each call of each family while the other runs whole on
// another thread, both ways round; then in free rounds on many threads and
// in two processes. Every end state (the tree, both answers and
// exceptions) must be that of the two requests run whole one after the
// other, or of one run whole with the other refused by its lock row; no
// descriptor, record or lock may be left. Everything runs in a
// child inside a scratch root, whose /run holds the locks.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "faultInject.h"
#include "raceSupport.h"

using namespace wbemtest;
using namespace reliab;
using namespace races;

namespace {

constexpr const char kSkel[] = "/w/skel";
constexpr const char kRef[] = "/w/ref";
constexpr const char kLockDir[] = "/run/libWBEMuser";
constexpr Perms kFirst{"7", "1", "0"};
constexpr Perms kSecond{"7", "5", "0"};

// The families a request is paused before, each use in turn.
constexpr const char *kFamilies[] = {"openat", "fstatat", "fstat", "mkdirat", "unlinkat", "renameat",
                                     "renameat2", "fchmod", "fchown", "fchownat", "fcntl", "read", "write"};

constexpr int kParallelMeetings = 8; // 16 threads
constexpr auto kFreeRunTime = std::chrono::milliseconds(1500);
constexpr int kProcessRounds = 10; // per meeting
constexpr unsigned kChildTimeLimit = 600;

// How a request of a meeting ended: its own answer and the exception it left.
struct Outcome {
    bool claimed = false;
    LastError error;
    bool operator==(const Outcome &o) const { return claimed == o.claimed && error == o.error; }
};

std::string describe(const Outcome &o) { return (o.claimed ? "succeeded, " : "failed, ") + reliab::describe(o.error); }

enum class Kind { create, remove, move, mode };

struct Request {
    Kind kind;
    const char *path;  // below the meeting's directory
    const char *other; // the move's target
    Perms perms;

    Outcome send(Provider &p, const std::string &dir) const {
        (void)takeLastError(p.cp_getLastError);
        Outcome o;
        std::string at = dir + path;
        switch (kind) {
        case Kind::create: create(p, at, kSkel, perms); break;
        case Kind::remove: o.claimed = remove(p, at); break;
        case Kind::move: o.claimed = modify(p, at, dir + other, perms); break;
        case Kind::mode: o.claimed = modify(p, at, "", perms); break;
        }
        o.error = takeLastError(p.cp_getLastError);
        if (kind == Kind::create) o.claimed = o.error.code < 0; // a create answers null either way
        return o;
    }
    // The request run whole while its lock cannot be had: what it did
    // before it asked for the lock stays, and it answers with its row.
    Outcome refused(Provider &p, const std::string &dir) const {
        fault::arm("fcntl", 1, ENOLCK, true);
        Outcome o = send(p, dir);
        fault::disarm();
        return o;
    }
};

struct Meeting {
    const char *name;
    const char *homes[2]; // made before the requests, below the meeting's directory
    Request a, b;
};

constexpr Meeting kMeetings[] = {
    {"move vs delete", {"/home/joe"}, {Kind::move, "/home/joe", "/moved/joe", kSecond}, {Kind::remove, "/home/joe", nullptr, kFirst}},
    {"create vs delete", {}, {Kind::create, "/home/joe", nullptr, kFirst}, {Kind::remove, "/home/joe", nullptr, kFirst}},
    {"create vs create", {}, {Kind::create, "/home/joe", nullptr, kFirst}, {Kind::create, "/home/joe", nullptr, kSecond}},
    {"creates below one new parent", {}, {Kind::create, "/new/a", nullptr, kFirst},
     {Kind::create, "/new/b", nullptr, kSecond}},
    {"moves onto one target", {"/home/a", "/home/b"}, {Kind::move, "/home/a", "/dst/joe", kFirst},
     {Kind::move, "/home/b", "/dst/joe", kSecond}},
    {"modify vs move", {"/home/joe"}, {Kind::mode, "/home/joe", nullptr, kSecond},
     {Kind::move, "/home/joe", "/moved/joe", kFirst}},
};

struct State {
    Snapshot tree;
    Outcome first, second; // the request started first, and the other
    bool refusal = false;  // one of them was refused by the other's lock
    bool operator==(const State &o) const { return tree == o.tree && first == o.first && second == o.second; }
};

void setUp(Provider &p, const Meeting &m, const std::string &dir) {
    ScratchDir::removeTree(dir);
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((dir + "/home").c_str(), 0755);
    for (const char *home : m.homes)
        if (home) create(p, dir + home, kSkel, kFirst);
    (void)takeLastError(p.cp_getLastError);
}

// The end states that whole requests explain, for `first` started first:
// both in either order, or one refused by the other's lock before or
// after the other ran.
std::vector<State> explained(Provider &p, const Meeting &m, const Request &first, const Request &second) {
    using Step = Outcome (*)(Provider &, const Request &);
    constexpr Step whole = [](Provider &q, const Request &r) { return r.send(q, kRef); };
    constexpr Step refused = [](Provider &q, const Request &r) { return r.refused(q, kRef); };
    struct Order {
        bool firstFirst;
        Step forFirst, forSecond;
    };
    const Order orders[] = {{true, whole, whole},   {false, whole, whole},   {true, whole, refused},
                            {false, refused, whole}, {true, refused, whole}, {false, whole, refused}};
    std::vector<State> out;
    for (const Order &o : orders) {
        setUp(p, m, kRef);
        State s;
        if (o.firstFirst) s.first = o.forFirst(p, first), s.second = o.forSecond(p, second);
        else s.second = o.forSecond(p, second), s.first = o.forFirst(p, first);
        s.tree = snapshot(kRef);
        s.refusal = o.forFirst == refused || o.forSecond == refused;
        out.push_back(std::move(s));
    }
    return out;
}

struct Tally {
    std::atomic<long> schedules = 0, refusals = 0, freeRounds = 0;
    Problems problems;
};

// Whether the state is one that whole requests explain. A refusal is
// counted where one request was held up for good, and is a problem in a
// free round, where every wait ends long before the limit.
void judge(Tally &t, const std::vector<State> &want, const State &got, const std::string &where,
           bool free = false) {
    for (const State &s : want) {
        if (!(s == got)) continue;
        if (s.refusal && free) t.problems.add(where + ": a request gave up waiting for the other");
        if (s.refusal) ++t.refusals;
        return;
    }
    t.problems.add(where + ": " + describe(got.first) + " / " + describe(got.second) + "; tree against the first order:" +
                   diff(want[0].tree, got.tree));
}

void expectNothingLeft(Tally &t, int fds, long records, const std::string &where) {
    if (openDescriptorCount() != fds) t.problems.add(where + ": a descriptor was left open");
    if (cim_liveRecords() != records) t.problems.add(where + ": a record was left");
    if (lockLeftIn(kLockDir)) t.problems.add(where + ": a lock was left");
}

// One request paused before the nth use of `call` while the other runs
// whole on another thread, whose waits for a lock end at once.
State pausedSchedule(Provider &p, const Meeting &m, const Request &first, const Request &second, const char *call,
                     int nth, bool &fired) {
    setUp(p, m, "/w/m");
    State s;
    fault::armChange(call, nth, [&] {
        std::thread other([&] {
            AsPrincipal root;
            fault::arm("nanosleep", 1, EINTR, true);
            s.second = second.send(p, "/w/m");
            fault::disarm();
        });
        other.join();
    });
    s.first = first.send(p, "/w/m");
    fired = fault::fired();
    fault::disarm();
    s.tree = snapshot("/w/m");
    return s;
}

void pausedSchedules(Provider &p, Tally &t) {
    for (const Meeting &m : kMeetings) {
        for (int round = 0; round < 2; ++round) {
            const Request &first = round == 0 ? m.a : m.b, &second = round == 0 ? m.b : m.a;
            std::vector<State> want = explained(p, m, first, second);
            for (const char *call : kFamilies) {
                bool fired = true;
                for (int nth = 1; fired; ++nth) {
                    int fds = openDescriptorCount();
                    long records = cim_liveRecords();
                    State got = pausedSchedule(p, m, first, second, call, nth, fired);
                    if (!fired) break;
                    std::string where = std::string(m.name) + (round ? " (other first)" : "") + ", paused before " +
                                        call + " #" + std::to_string(nth);
                    ++t.schedules;
                    judge(t, want, got, where);
                    expectNothingLeft(t, fds, records, where);
                }
            }
        }
    }
}

// Free rounds: the meetings side by side, each pair of threads starting
// its two requests together, until the run time is over.
void threadRounds(Provider &p, Tally &t) {
    std::vector<std::vector<State>> want;
    for (const Meeting &m : kMeetings) want.push_back(explained(p, m, m.a, m.b));
    auto deadline = std::chrono::steady_clock::now() + kFreeRunTime;
    std::atomic<long> rounds{0};
    std::vector<std::thread> pairs;
    for (int k = 0; k < kParallelMeetings; ++k) {
        pairs.emplace_back([&, k] {
            std::string dir = "/w/t" + std::to_string(k);
            AsPrincipal root;
            for (std::size_t round = 0;; ++round) {
                std::size_t which = (round + static_cast<std::size_t>(k)) % std::size(kMeetings);
                if (round >= 2 * std::size(kMeetings) && std::chrono::steady_clock::now() > deadline) return;
                const Meeting &m = kMeetings[which];
                setUp(p, m, dir);
                State s;
                std::barrier<> start(2);
                std::thread other([&] {
                    AsPrincipal inner;
                    start.arrive_and_wait();
                    s.second = m.b.send(p, dir);
                });
                start.arrive_and_wait();
                s.first = m.a.send(p, dir);
                other.join();
                s.tree = snapshot(dir);
                judge(t, want[which], s, std::string(m.name) + " on threads, round " + std::to_string(round), true);
                ++rounds;
            }
        });
    }
    for (auto &pair : pairs) pair.join();
    t.freeRounds += rounds;
}

// What a child process writes back of its request.
struct Wire {
    bool claimed;
    int code;
    char text[160];
    char function[64];
};

pid_t sendInChild(Provider &p, const Request &r, const std::string &dir, int go, int answer) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    char byte;
    if (::read(go, &byte, 1) != 1) ::_exit(1);
    Outcome o = r.send(p, dir);
    Wire w{o.claimed, o.error.code, {}, {}};
    std::snprintf(w.text, sizeof w.text, "%s", o.error.text.c_str());
    std::snprintf(w.function, sizeof w.function, "%s", o.error.function.c_str());
    ::_exit(::write(answer, &w, sizeof w) == sizeof w ? 0 : 1);
}

Outcome readOutcome(int fd) {
    Wire w{};
    if (::read(fd, &w, sizeof w) != sizeof w) return {false, {-2, "no answer", ""}};
    return {w.claimed, {w.code, w.text, w.function}};
}

void processRounds(Provider &p, Tally &t) {
    for (const Meeting &m : kMeetings) {
        std::vector<State> want = explained(p, m, m.a, m.b);
        for (int round = 0; round < kProcessRounds; ++round) {
            setUp(p, m, "/w/m");
            int go[2], answers[2][2];
            if (::pipe(go) != 0 || ::pipe(answers[0]) != 0 || ::pipe(answers[1]) != 0) return t.problems.add("pipe");
            pid_t a = sendInChild(p, m.a, "/w/m", go[0], answers[0][1]);
            pid_t b = sendInChild(p, m.b, "/w/m", go[0], answers[1][1]);
            (void)!::write(go[1], "gg", 2);
            State s;
            s.first = readOutcome(answers[0][0]);
            s.second = readOutcome(answers[1][0]);
            ::waitpid(a, nullptr, 0);
            ::waitpid(b, nullptr, 0);
            for (int fd : {go[0], go[1], answers[0][0], answers[0][1], answers[1][0], answers[1][1]}) ::close(fd);
            s.tree = snapshot("/w/m");
            judge(t, want, s, std::string(m.name) + " in two processes, round " + std::to_string(round), true);
            ++t.freeRounds;
        }
    }
}

TEST(Meetings, TwoRequestsOnOneHomeEndAsWholeRequestsInSomeOrder) {
    Provider p; // loaded before the scratch root hides the build
    int status = runInScratchRoot([&p] {
        ::alarm(kChildTimeLimit);
        AsPrincipal root;
        ::mkdir("/w", 0755);
        makeSkeleton(kSkel);
        Tally t;
        pausedSchedules(p, t);
        int fds = openDescriptorCount();
        long records = cim_liveRecords();
        threadRounds(p, t);
        processRounds(p, t);
        expectNothingLeft(t, fds, records, "after the free rounds");
        // A meeting on one home whose second request never met the first's
        // lock would show the lock taken too late or not at all.
        if (t.refusals == 0) t.problems.add("no schedule found a request waiting on the other's lock");
        std::printf("stress: meetings on one home: %ld paused schedules (%ld waits refused), %ld free rounds, %zu "
                    "half-done\n",
                    t.schedules.load(), t.refusals.load(), t.freeRounds.load(), t.problems.count());
        if (t.problems.count() != 0) std::fprintf(stderr, "%s", t.problems.summary().c_str());
        return t.problems.count() == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
