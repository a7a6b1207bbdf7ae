// HostileTreeTest.cpp: requests that walk a tree while an attacker keeps
// changing it. The attacker swaps the tree's directories for links to a
// decoy directory outside it, its files for FIFOs, and its files for hard
// links to a file outside it, while a deletion, a skeleton copy, an
// ownership change or a relocation runs through the entry points. It plays
// the user who may write the tree: the home's owner, or the keeper of a
// template that is not root's (a template only root may change is one that
// only root could swap, and the copy opens its files directly). After
// every race the decoy must be as it was: same entries, contents, owners and
// modes; and a copy must hold nothing read through a link. Everything runs
// in a child inside a scratch root.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "faultInject.h"
#include "raceSupport.h"

using namespace wbemtest;
using namespace reliab;
using namespace races;

namespace {

constexpr const char kDecoy[] = "/w/decoy";
constexpr const char kDecoyLinked[] = "/w/decoy/linked"; // the outside file hard links lead to
constexpr const char kSecret[] = "decoy secret\n";       // reachable only through the decoy's directories
constexpr uid_t kDecoyOwner = 4242;
constexpr uid_t kTemplateKeeper = 4243; // the user whose template the attacker changes
constexpr const char kHome[] = "/w/home/joe";
constexpr const char kNewHome[] = "/w/home/new/joe";
constexpr const char kMoved[] = "/w/home/moved/joe";
constexpr const char kSkel[] = "/w/skel";
constexpr Perms kPerms{"7", "1", "0"};

constexpr int kMinRaces = 25;
constexpr int kMaxRaces = 400;
constexpr auto kRaceTime = std::chrono::milliseconds(1500); // per kind of race
constexpr unsigned kChildTimeLimit = 240;                   // seconds; a hang fails the test

// The hostile tree's directories and files, relative to its root;
// "local.login" makes it a usable skeleton. The many files of "c" keep a
// walk busy long enough for the attacker to meet it.
constexpr const char *kDirs[] = {"a", "a/b", "c"};
constexpr int kManyFiles = 64;

const std::vector<std::string> &treeFiles() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out = {"local.login", ".bashrc", "a/f", "a/b/g"};
        for (int i = 0; i < kManyFiles; ++i) out.push_back("c/" + std::to_string(i));
        return out;
    }();
    return files;
}

void buildTree(const std::string &root) {
    ScratchDir::removeTree(root);
    ::mkdir(root.c_str(), 0755);
    for (const char *d : kDirs) ::mkdir((root + "/" + d).c_str(), 0755);
    for (auto &f : treeFiles()) writeFile(root + "/" + f, "tree file " + f + "\n");
    ::symlink(kDecoy, (root + "/outside").c_str()); // a link there from the start
}

void buildDecoy() {
    ScratchDir::removeTree(kDecoy);
    ::mkdir(kDecoy, 0751);
    ::mkdir("/w/decoy/dsub", 0700);
    writeFile("/w/decoy/secret", kSecret, 0640);
    writeFile("/w/decoy/dsub/secret", kSecret, 0604);
    writeFile(kDecoyLinked, "decoy linked\n", 0600);
    ::chmod(kDecoy, 0751);
    ::chmod("/w/decoy/dsub", 0700);
    for (const char *p : {"/w/decoy/dsub/secret", "/w/decoy/dsub", "/w/decoy/secret", kDecoyLinked, kDecoy})
        ::lchown(p, kDecoyOwner, kDecoyOwner);
}

// The attacks, one at a time so none hides another (a directory swapped
// away takes its files out of the walk), and then all at once.
enum Attack : unsigned { kLinkDirs = 1, kFifoFiles = 2, kHardLinkFiles = 4, kAll = 7 };
constexpr Attack kAttacks[] = {kLinkDirs, kFifoFiles, kHardLinkFiles, kAll};

// Keeps changing the trees under `roots` until stopped: each directory
// trades places with a link to the decoy, each file with a FIFO, or each
// file is replaced in turn by a hard link to the decoy's file and by a fresh
// file. Every failure is ignored: the requests remove and move what it works
// on. With `startWhen`, it waits until that path exists.
class Attacker {
public:
    Attacker(std::vector<std::string> roots, const char *startWhen, Attack attack)
        : roots_(std::move(roots)), startWhen_(startWhen), attack_(attack), thread_([this] { run(); }) {}
    Attacker(const Attacker &) = delete;
    Attacker &operator=(const Attacker &) = delete;
    ~Attacker() {
        stop_ = true;
        thread_.join();
    }

private:
    // A directory below root, reached without following a link, so the
    // attacker's own changes never land in the decoy.
    static Fd openBelow(const std::string &root, const std::string &rel) {
        constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Fd dir(::open(root.c_str(), kFlags));
        for (std::size_t at = 0, slash; dir && at < rel.size(); at = slash + 1) {
            slash = std::min(rel.find('/', at), rel.size());
            dir = Fd(::openat(dir.get(), rel.substr(at, slash - at).c_str(), kFlags));
        }
        return dir;
    }

    static void linkDir(int dir, const std::string &name, unsigned turn) {
        static const char *const kTargets[] = {kDecoy, "/w/decoy/dsub"};
        std::string swap = name + "~";
        ::symlinkat(kTargets[turn % 2], dir, swap.c_str());
        ::renameat2(dir, name.c_str(), dir, swap.c_str(), RENAME_EXCHANGE);
    }

    static void fifoFile(int dir, const std::string &name) {
        std::string swap = name + "~";
        ::mkfifoat(dir, swap.c_str(), 0644);
        ::renameat2(dir, name.c_str(), dir, swap.c_str(), RENAME_EXCHANGE);
    }

    static void hardLinkFile(int dir, const std::string &name, unsigned turn) {
        std::string fresh = name + "^";
        if (turn % 2) ::linkat(AT_FDCWD, kDecoyLinked, dir, fresh.c_str(), 0);
        else ::close(::openat(dir, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        ::renameat(dir, fresh.c_str(), dir, name.c_str());
    }

    void attack(const std::string &root, unsigned turn) {
        if (attack_ & kLinkDirs)
            for (const char *d : kDirs) {
                std::string rel = d, parent = rel.substr(0, rel.rfind('/') + 1);
                if (Fd dir = openBelow(root, parent)) linkDir(dir.get(), rel.substr(parent.size()), turn);
            }
        if (!(attack_ & (kFifoFiles | kHardLinkFiles))) return;
        // Each directory opened once a turn: the faster the attacker, the
        // more of a walk it meets.
        std::string openedRel = "-";
        Fd dir;
        for (auto &f : treeFiles()) {
            std::string parent = f.substr(0, f.rfind('/') + 1), name = f.substr(parent.size());
            if (parent != openedRel) {
                dir = openBelow(root, parent);
                openedRel = parent;
            }
            if (!dir) continue;
            if (attack_ & kFifoFiles) fifoFile(dir.get(), name);
            if (attack_ & kHardLinkFiles) hardLinkFile(dir.get(), name, turn);
        }
    }

    void run() {
        while (startWhen_ && !stop_ && !exists(startWhen_)) std::this_thread::yield();
        for (unsigned turn = 0; !stop_; ++turn)
            for (auto &root : roots_) attack(root, turn);
    }

    std::vector<std::string> roots_;
    const char *startWhen_;
    Attack attack_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What a copy made must not hold: anything found only in the decoy.
std::string readThroughLink(const std::string &home) {
    for (auto &[rel, node] : snapshot(home))
        if (rel.find("dsub") != std::string::npos || node.data == kSecret) return rel;
    return "";
}

struct Race {
    const char *name;
    void (*prepare)();
    std::vector<std::string> attacked;
    const char *startWhen;
    // Sends the request; returns what escaped other than a change of the decoy.
    std::string (*request)(Provider &);
};

void prepareHome() {
    ScratchDir::removeTree(kMoved);
    buildTree(kHome);
}

// A template its keeper may change, as the attacker does.
void prepareSkeleton() {
    ScratchDir::removeTree(kNewHome);
    buildTree(kSkel);
    for (const auto &[rel, node] : snapshot(kSkel))
        ::lchown((std::string(kSkel) + "/" + rel).c_str(), kTemplateKeeper, kTemplateKeeper);
}

// Regular files in a tree.
int regularFiles(const std::string &root) {
    int n = 0;
    for (const auto &[rel, node] : snapshot(root)) n += S_ISREG(node.mode);
    return n;
}

const Race kRaces[] = {
    {"deletion", prepareHome, {kHome}, nullptr, [](Provider &p) {
         remove(p, kHome);
         return std::string();
     }},
    // Every file of such a template is copied by the pinned road, whose
    // reopen is an open of the pinned descriptor.
    {"skeleton copy", prepareSkeleton, {kSkel}, nullptr, [](Provider &p) {
         fault::count();
         create(p, kNewHome, kSkel, kPerms);
         int opens = fault::calls("open");
         fault::disarm();
         std::string leaked = readThroughLink(kNewHome);
         if (!leaked.empty()) return "the copy holds " + leaked;
         int copied = regularFiles(kNewHome);
         return opens >= copied ? std::string() : std::to_string(copied) + " files copied, " + std::to_string(opens) +
                                                     " opened by the pinned road";
     }},
    // The attacker waits for the copy to end (the renamed init file shows
    // it), then changes the new home while its ownership is given away.
    {"ownership change", prepareSkeleton, {kNewHome}, "/w/home/new/joe/.login", [](Provider &p) {
         create(p, kNewHome, kSkel, kPerms);
         return std::string();
     }},
    {"relocation", prepareHome, {kHome, kMoved}, nullptr, [](Provider &p) {
         modify(p, kHome, kMoved, kPerms);
         return std::string();
     }},
};

struct Tally {
    int races = 0, escapes = 0;
};

Tally runRaces(Provider &p, const Race &race, const Snapshot &decoy) {
    Tally t;
    auto start = std::chrono::steady_clock::now();
    while (t.races < kMaxRaces && (t.races < kMinRaces || std::chrono::steady_clock::now() - start < kRaceTime)) {
        race.prepare();
        std::string escaped;
        {
            Attacker attacker(race.attacked, race.startWhen, kAttacks[t.races % std::size(kAttacks)]);
            escaped = race.request(p);
        }
        takeLastError(p.cp_getLastError);
        cim_captureStart();
        ++t.races;
        Snapshot now = snapshot(kDecoy);
        if (now != decoy) escaped += " the decoy changed:" + diff(decoy, now);
        if (escaped.empty()) continue;
        ++t.escapes;
        std::fprintf(stderr, "ESCAPE in %s race %d:%s\n", race.name, t.races, escaped.c_str());
        buildDecoy();
    }
    return t;
}

TEST(HostileTree, NothingOutsideTheTreeChangesWhileAnAttackerSwapsIt) {
    Provider p;
    int rc = runInScratchRoot([&p] {
        ::alarm(kChildTimeLimit);
        for (const char *d : {"/w", "/w/home", "/w/home/new", "/w/home/moved"}) ::mkdir(d, 0755);
        buildDecoy();
        Snapshot decoy = snapshot(kDecoy);
        AsPrincipal root;
        Tally total;
        for (const Race &race : kRaces) {
            Tally t = runRaces(p, race, decoy);
            std::printf("hostile trees: %s: %d races run, %d escapes\n", race.name, t.races, t.escapes);
            total.races += t.races;
            total.escapes += t.escapes;
        }
        std::printf("hostile trees: %d races run, %d escapes\n", total.races, total.escapes);
        return total.escapes == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

// The swap the attacker can only hope to hit, made at the worst moment: a
// file of the new home replaced by a hard link to the decoy's file just
// before the copy gives it to its owner.
TEST(HostileTree, FileSwappedForAHardLinkJustBeforeItsOwnerChangesStaysOutside) {
    Provider p;
    int rc = runInScratchRoot([&p] {
        for (const char *d : {"/w", "/w/home", kSkel}) ::mkdir(d, 0755);
        buildDecoy();
        writeFile("/w/skel/f", "skeleton file\n");
        Snapshot decoy = snapshot(kDecoy);
        AsPrincipal root;
        fault::armChange("fchown", 1, [] {
            ::link(kDecoyLinked, "/w/home/joe/f~");
            ::rename("/w/home/joe/f~", "/w/home/joe/f");
        });
        create(p, kHome, kSkel, kPerms);
        bool swapped = fault::fired();
        fault::disarm();
        Snapshot now = snapshot(kDecoy);
        if (now != decoy) std::fprintf(stderr, "the decoy changed:%s\n", diff(decoy, now).c_str());
        return swapped && now == decoy ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
