// StressTest.cpp: the entry points driven from many threads at once. Pairs
// of threads play rounds until a deadline: each on a tree of its own, then
// on shared ones (two creates of one path, a delete during gets, two moves
// to one target). Every request's outcome, every tree's end state and every
// thread's last exception must be one that some order of the requests
// explains; copied files are compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <thread>

#include "raceSupport.h"

using namespace wbemtest;
using namespace reliab;
using namespace races;

namespace {

constexpr int kPairs = 8; // 16 threads
constexpr auto kRunTime = std::chrono::seconds(2);
constexpr int kMinRounds = 8; // every scenario at least twice per pair
constexpr uid_t kOwnTreeUid = 30000; // and one more for each thread

constexpr Perms kCreatePerms{"7", "1", "0"};
constexpr Perms kSamePathPerms{"7", "5", "0"};
constexpr Perms kMovePerms[] = {{"7", "0", "0"}, {"7", "5", "5"}};
constexpr Perms kSharedCreatePerms[] = {{"7", "1", "0"}, {"7", "5", "0"}};

const LastError kPathExists{1, "Directory path already exists", "performCreateHomeDir"};
const LastError kTargetExists{1, "Destination path already exists (path written to log file)", "ModifyHomeDir"};
const LastError kMoveFailed{0, "3 - Execution of mv failed", "ModifyHomeDir"};

enum Scenario { kOwnTrees, kTwoCreates, kDeleteDuringGet, kTwoMoves, kScenarioCount };
constexpr const char *kScenarioNames[] = {"own trees", "two creates", "delete during get", "two moves"};

struct Skeleton {
    std::string path;
    Snapshot tree;
};

// What one member of a pair saw of its request in a shared round.
struct Seen {
    bool claimed = false; // success as the request's own answer and reports tell
    bool pastCheck = false; // got past the existence check and changed the tree
};

struct Pair {
    int index;
    std::string dir;
    std::barrier<> sync{2};
    bool go = true;
    Seen seen[2];
    std::atomic<bool> deleted{false};
};

class Stress {
public:
    Stress(Provider &p, const std::string &base) : p_(p), base_(base) {
        for (int i = 0; i < 2; ++i) {
            std::string path = base + "/skel" + std::to_string(i);
            makeSkeleton(path, "tag" + std::to_string(i));
            skel_[i] = {path, snapshot(path)};
        }
    }

    void run() {
        deadline_ = std::chrono::steady_clock::now() + kRunTime;
        std::vector<std::unique_ptr<Pair>> pairs;
        for (int k = 0; k < kPairs; ++k) {
            pairs.push_back(std::make_unique<Pair>());
            pairs.back()->index = k;
            pairs.back()->dir = base_ + "/p" + std::to_string(k);
            ::mkdir(pairs.back()->dir.c_str(), 0755);
        }
        std::vector<std::thread> threads;
        for (auto &pair : pairs)
            for (int m = 0; m < 2; ++m) threads.emplace_back([this, &pair, m] { member(*pair, m); });
        for (auto &t : threads) t.join();
    }

    Problems problems;

private:
    Snapshot home(int skel, mode_t mode, uid_t uid = 65534) const {
        return expectedHome(skel_[skel].tree, uid, gid_, mode);
    }

    void expectTree(const std::string &where, const std::string &path, const Snapshot &want) {
        Snapshot got = snapshot(path);
        if (got != want) problems.add(where + ": " + path + ":" + diff(want, got));
    }
    void expectGone(const std::string &where, const std::string &path) {
        if (exists(path)) problems.add(where + ": " + path + " is still there");
    }
    void expect(bool ok, const std::string &where, const std::string &what) {
        if (!ok) problems.add(where + ": " + what);
    }

    void member(Pair &pair, int m) {
        AsPrincipal root;
        for (int round = 0;; ++round) {
            if (m == 0) pair.go = round < kMinRounds || std::chrono::steady_clock::now() < deadline_;
            pair.sync.arrive_and_wait();
            if (!pair.go) return;
            auto scenario = static_cast<Scenario>(round % kScenarioCount);
            std::string where = "pair " + std::to_string(pair.index) + " member " + std::to_string(m) + " round " +
                                std::to_string(round) + " (" + kScenarioNames[scenario] + ")";
            std::string marker = "Marker_" + std::to_string(pair.index) + "_" + std::to_string(m) + "_" +
                                 std::to_string(round);
            cim_captureStart();
            setMarker(p_, marker);
            if (m == 0) setUp(pair, scenario);
            pair.sync.arrive_and_wait();
            play(pair, m, scenario, marker, where);
            pair.sync.arrive_and_wait();
            if (m == 0) judge(pair, scenario, where);
        }
    }

    void setUp(Pair &pair, Scenario scenario) {
        pair.seen[0] = pair.seen[1] = {};
        pair.deleted = false;
        const std::string &d = pair.dir;
        if (scenario == kDeleteDuringGet) create(p_, d + "/victim", skel_[0].path, kCreatePerms);
        if (scenario == kTwoMoves)
            for (int i = 0; i < 2; ++i) create(p_, d + "/src" + std::to_string(i), skel_[i].path, kCreatePerms);
    }

    // The member's part of the round; then its reports and last exception,
    // which must be its marker unless its own request failed.
    void play(Pair &pair, int m, Scenario scenario, const std::string &marker, const std::string &where) {
        std::vector<LastError> allowed = {markerError(marker)};
        switch (scenario) {
        case kOwnTrees:
            ownTree(pair.dir + "/own" + std::to_string(m), m, kOwnTreeUid + 2 * pair.index + m, where);
            break;
        case kTwoCreates: allowed.push_back(kPathExists); shareCreate(pair, m); break;
        case kDeleteDuringGet: m == 0 ? deleteVictim(pair, where) : getVictim(pair, where); break;
        case kTwoMoves:
            allowed.push_back(kTargetExists);
            allowed.push_back(kMoveFailed);
            shareMove(pair, m);
            break;
        default: break;
        }
        if (std::string u = undocumentedEntry(captured()); !u.empty()) problems.add(where + ": " + u);
        LastError last = takeLastError(p_.cp_getLastError);
        if (std::find(allowed.begin(), allowed.end(), last) == allowed.end())
            problems.add(where + ": last exception " + describe(last));
        expect(takeLastError(p_.cp_getLastError).code < 0, where, "a second fetch found an exception");
    }

    // A home directory's whole life on a tree no other thread touches, given
    // to a user no other thread names.
    void ownTree(const std::string &dir, int skel, uid_t uid, const std::string &where) {
        std::string path = dir + "/home", moved = dir + "/moved/joe";
        create(p_, path, skel_[skel].path, kCreatePerms, std::to_string(uid));
        expectTree(where + " create", path, home(skel, kCreatePerms.mode(), uid));
        expect(get(p_, path) == "71000", where, "get after create: " + get(p_, path));
        expect(modify(p_, path, "", kSamePathPerms, std::to_string(uid)), where, "modify same path failed");
        expectTree(where + " modify", path, home(skel, kSamePathPerms.mode(), uid));
        expect(modify(p_, path, moved, kMovePerms[0], std::to_string(uid)), where, "move failed");
        expectGone(where + " move", path);
        expectTree(where + " move", moved, home(skel, kMovePerms[0].mode(), uid));
        expect(get(p_, path) == "75011", where, "get of the old path: " + get(p_, path));
        expect(remove(p_, moved), where, "delete failed");
        expectGone(where + " delete", moved);
        // The parents are root's, which the provider removes no more than any directory of root's.
        expect(::rmdir((dir + "/moved").c_str()) == 0 && ::rmdir(dir.c_str()) == 0, where, "parents left non-empty");
    }

    // A create answers null: its reports tell whether it succeeded.
    void shareCreate(Pair &pair, int m) {
        cim_captureStart(); // the marker's reports are not the request's
        create(p_, pair.dir + "/shared", skel_[0].path, kSharedCreatePerms[m]);
        bool refused = false, failed = false;
        for (auto &e : captured()) {
            if (e.kind == CIM_CAPTURE_DEBUG && e.message == "Directory path already exists\n") refused = true;
            if (e.kind == CIM_CAPTURE_LOG && !detailIn(kPassOverDetails, e.message)) failed = true;
        }
        pair.seen[m].pastCheck = !refused;
        pair.seen[m].claimed = !refused && !failed;
    }

    void deleteVictim(Pair &pair, const std::string &where) {
        expect(remove(p_, pair.dir + "/victim"), where, "delete during gets failed");
        pair.deleted = true;
    }

    // Gets until the delete has ended: the directory as made, then missing,
    // and never back.
    void getVictim(Pair &pair, const std::string &where) {
        bool gone = false;
        for (int extra = 0; extra < 3;) {
            if (pair.deleted) ++extra;
            std::string got = get(p_, pair.dir + "/victim");
            if (got == "75011") gone = true;
            else if (got != "71000" || gone) problems.add(where + ": get during delete answered " + got);
        }
    }

    void shareMove(Pair &pair, int m) {
        std::string src = pair.dir + "/src" + std::to_string(m);
        pair.seen[m].claimed = modify(p_, src, pair.dir + "/dst/joe", kMovePerms[m]);
    }

    // The end state of a shared round, then the trees removed for the next.
    void judge(Pair &pair, Scenario scenario, const std::string &where) {
        const std::string &d = pair.dir;
        Seen *s = pair.seen;
        if (scenario == kTwoCreates) {
            expect(s[0].claimed || s[1].claimed, where, "neither create succeeded");
            std::string path = d + "/shared";
            Snapshot got = snapshot(path);
            bool explained = false;
            for (int m = 0; m < 2; ++m)
                explained = explained || (s[m].pastCheck && got == home(0, kSharedCreatePerms[m].mode()));
            if (!explained) problems.add(where + ": shared tree:" + diff(home(0, kSharedCreatePerms[0].mode()), got));
            expect(remove(p_, path), where, "cleaning up failed");
        }
        if (scenario == kDeleteDuringGet) expectGone(where, d + "/victim");
        if (scenario == kTwoMoves) {
            if (s[0].claimed == s[1].claimed) {
                problems.add(where + ": " + (s[0].claimed ? "both" : "neither") +
                             " of two moves to one target succeeded");
            } else {
                int winner = s[0].claimed ? 0 : 1, loser = 1 - winner;
                std::string win = std::to_string(winner), lose = std::to_string(loser);
                expectTree(where + " target", d + "/dst/joe", home(winner, kMovePerms[winner].mode()));
                expectGone(where + " winner's source", d + "/src" + win);
                expectTree(where + " loser's source", d + "/src" + lose, home(loser, kCreatePerms.mode()));
            }
            for (const char *left : {"/dst/joe", "/src0", "/src1"})
                if (exists(d + left))
                    expect(remove(p_, d + left), where, std::string("cleaning up ") + left + " failed");
            // The target's parent, made by the move, is root's: the provider would refuse it.
            expect(!exists(d + "/dst") || ::rmdir((d + "/dst").c_str()) == 0, where, "cleaning up /dst failed");
        }
    }

    Provider &p_;
    std::string base_;
    Skeleton skel_[2];
    gid_t gid_ = nogroupId();
    std::chrono::steady_clock::time_point deadline_;
};

// The losing move program of each round says so on standard error; that is
// expected, so it goes nowhere. A sanitizer's report keeps its way out.
class QuietMovePrograms {
public:
    QuietMovePrograms() {
#ifndef WBEM_SANITIZED
        std::fflush(stderr);
        saved_ = ::dup(2);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 2);
        ::close(null);
#endif
    }
    ~QuietMovePrograms() {
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

TEST(Stress, ConcurrentRequestsEndInStatesSomeOrderExplains) {
    Provider p;
    ScratchDir scratch;
    long records = cim_liveRecords();
    int fds = openDescriptorCount();
    long before = requestsSent;
    Stress stress(p, scratch.path());
    {
        QuietMovePrograms quiet;
        stress.run();
    }
    std::printf("stress: %d threads, %ld concurrent requests run, %zu failures\n", 2 * kPairs,
                requestsSent - before, stress.problems.count());
    EXPECT_EQ(stress.problems.count(), 0u) << stress.problems.summary();
    EXPECT_EQ(cim_liveRecords(), records);
    EXPECT_EQ(openDescriptorCount(), fds);
}

} // namespace
