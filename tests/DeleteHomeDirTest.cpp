// DeleteHomeDirTest.cpp: the path text helpers, the protected-directory guard
// and the removal of home directory trees: the reports of every failed or
// refused removal, failures met as an unprivileged user, protected
// directories inside a private mount namespace and scratch root, a directory
// swapped for a link while the removal runs, and a tree far deeper than the
// descriptors the walk may keep open.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faultInject.h"
#include "homeDir.h"
#include "pathGuard.h"
#include "report.h"
#include "resources.h"
#include "forkedChild.h"
#include "linkedProvider.h"
#include "testSupport.h"
#include "tree.h"

namespace {

using namespace wbemtest;

int deletePath(const std::string &text) {
    std::vector<char> buf = writable(text);
    return deleteHomeDir(buf.data());
}

const Entry kProtectedDebug = debugEntry("deleteHomeDir", "Attempting to delete an important directory\n");
const LastError kProtectedError{1, "Attempting to delete an important directory", "deleteHomeDir"};
const Entry kFileDebug = debugEntry("emptyDir", "Error removing file (file name logged in log file)\n");
const LastError kFileError{0, "Error removing file (file name logged in log file)", "emptyDir"};
const Entry kDirDebug = debugEntry("emptyDir", "Error removing directory (file name logged in log file)\n");
const LastError kDirError{0, "Error removing directory (file name logged in log file)", "emptyDir"};
const LastError kNoError{};

Entry fileLog(const std::string &path) { return logEntry("Error removing file: " + path); }
Entry dirLog(const std::string &path) { return logEntry("Error removing directory: " + path); }
Entry unreadableLog(const std::string &path) { return logEntry("Permissions error removing directory: " + path); }

// Replaces every "$H" in a pattern with the home path.
std::string expandHome(const std::string &pattern, const std::string &home) { return expand(pattern, {{"$H", home}}); }

// Every path below a directory, relative to it; links are not followed.
std::set<std::string> contents(const std::string &dir) {
    static thread_local std::set<std::string> *out;
    static thread_local std::size_t skip;
    std::set<std::string> found;
    out = &found;
    skip = dir.size();
    ::nftw(
        dir.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) {
            out->insert(p + skip);
            return 0;
        },
        8, FTW_PHYS);
    return found;
}

// ---- forked children ------------------------------------------------------------

// Runs `body` in a forked child once `enter` has prepared it, with the
// child's last error empty.
void inChild(const std::function<bool()> &enter, const std::function<void()> &body) {
    wbemtest::inForkedChild(
        enter,
        [&] {
            (void)lastError();
            body();
        },
        "the child could not be prepared");
}

// A private mount namespace with a tmpfs on `dir`: whatever is made there
// vanishes with the child.
bool privateTmpfs(const std::string &dir) {
    return privateMountNamespace() && ::mount("deltest", dir.c_str(), "tmpfs", 0, "mode=0755") == 0;
}

// The protected directories of a scratch root, each holding a file "keep".
constexpr const char *kRootDirs[] = {"/home", "/proc", "/etc", "/usr", "/var", "/opt", "/tmp", "/bin", "/scratch"};

// Makes a tmpfs at `root` the root of this (forked) process, so that a guard
// that lets a protected path through costs only the scratch root.
bool enterStandInRoot(const std::string &root) {
    if (!privateTmpfs(root)) return false;
    for (const char *dir : kRootDirs) {
        std::string path = root + dir;
        int fd = -1;
        if (::mkdir(path.c_str(), 0755) != 0 ||
            (fd = ::open((path + "/keep").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) < 0)
            return false;
        ::close(fd);
    }
    // Where the requests keep their locks, as on every root.
    return ::mkdir((root + "/run").c_str(), 0755) == 0 && ::chroot(root.c_str()) == 0 && ::chdir("/") == 0;
}

void expectStandInsIntact() {
    for (const char *dir : kRootDirs) EXPECT_TRUE(exists(std::string(dir) + "/keep")) << dir;
}

class DeleteHomeDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)lastError();
        cim_captureStart();
    }
    void TearDown() override { fault::disarm(); }

    ScratchDir scratch_;
    wbemtest::AsPrincipal principal_;
    std::string home_ = scratch_ / "home";
};

// ---- path text helpers ------------------------------------------------------------

struct TrimCase {
    const char *text;
    std::size_t skipped;  // bytes SkipLeadingWhiteSpace passes over
    const char *stripped; // the text after StripTrailingWhiteSpace
};
constexpr TrimCase kTrimCases[] = {
    {" \t\r\n/home/x", 4, " \t\r\n/home/x"},
    {"/home/x \r\n\t", 0, "/home/x"},
    {"/home/x", 0, "/home/x"},
    {"", 0, ""},
    {"   ", 3, ""},
    {"/home/my dir ", 0, "/home/my dir"},
    {"\v/x\v", 0, "\v/x\v"},
    {"\f/x\f", 0, "\f/x\f"},
    {"\xa0/x\xa0", 0, "\xa0/x\xa0"},
};

TEST(PathText, OnlyTheFourWhiteSpaceBytesAreTrimmed) {
    for (const auto &c : kTrimCases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        std::vector<char> text = writable(c.text);
        EXPECT_EQ(SkipLeadingWhiteSpace(text.data()), text.data() + c.skipped);
        StripTrailingWhiteSpace(text.data());
        EXPECT_STREQ(text.data(), c.stripped);
    }
}

TEST(PathText, TrimmingBothEndsCutsTheCallersStorage) {
    std::vector<char> text = writable(" /export/home/joe\n");
    char *path = SkipLeadingWhiteSpace(text.data());
    StripTrailingWhiteSpace(path);
    EXPECT_STREQ(path, "/export/home/joe");
    EXPECT_EQ(std::string(text.data(), text.size()), std::string(" /export/home/joe\0\0", 19));
}

// ---- the protected-directory guard --------------------------------------------------

constexpr const char *kListed[] = {"/",     "/home", "/home/", "/proc", "/proc/", "/etc", "/etc/", "/usr", "/usr/",
                                   "/var",  "/var/", "/opt",   "/opt/", "/tmp",   "/tmp/", "/bin", "/bin/"};

// $H is a scratch directory holding "rootlink" (to "/") and "etclink" (to /etc).
constexpr const char *kOtherSpellings[] = {
    "//",          "/tmp//",     "/./etc",         "/usr/../etc", "///usr///", "/etc/.",
    "/tmp/x/..",   "/var/./../opt", "$H/rootlink/etc", "$H/rootlink/", "$H/etclink",
};
constexpr const char *kUnprotected[] = {
    "/Tmp",   " /tmp", "/home/joe", "/usr/local", "/export/home", "/etc/skel", "/tmp/x",
    "$H",     "$H/rootlink/etc/skel", "",
};

TEST_F(DeleteHomeDirTest, GuardKnowsEverySpellingOfTheProtectedDirectories) {
    makeLink("/", scratch_ / "rootlink");
    makeLink("/etc", scratch_ / "etclink");
    EXPECT_EQ(isSystemDir(nullptr), 0);
    for (const char *text : kListed) EXPECT_EQ(isSystemDir(text), 1) << text;
    for (const char *text : kOtherSpellings) EXPECT_EQ(isSystemDir(expandHome(text, scratch_.path()).c_str()), 1) << text;
    for (const char *text : kUnprotected) EXPECT_EQ(isSystemDir(expandHome(text, scratch_.path()).c_str()), 0) << text;
    EXPECT_EQ(captured(), std::vector<Entry>{});
    EXPECT_EQ(lastError(), kNoError);
}

TEST_F(DeleteHomeDirTest, GuardResolvesRelativePathsAgainstTheWorkingDirectory) {
    inChild([] { return ::chdir("/") == 0; },
            [] {
                for (const char *text : {"etc", "./usr/", "tmp/..", "home/../bin"}) EXPECT_EQ(isSystemDir(text), 1) << text;
                EXPECT_EQ(isSystemDir("no-such-dir"), 0);
                ASSERT_EQ(::chdir("/usr"), 0);
                EXPECT_EQ(isSystemDir("../etc"), 1);
                EXPECT_EQ(isSystemDir("local"), 0);
            });
}

TEST_F(DeleteHomeDirTest, GuardThatCannotDecideRefuses) {
    inChild([&] { return ::mkdir(home_.c_str(), 0755) == 0 && ::chdir(home_.c_str()) == 0 && ::rmdir(home_.c_str()) == 0; },
            [] { EXPECT_EQ(isSystemDir("joe"), 1); }); // no working directory to resolve against
    if (!fault::canFail("malloc")) GTEST_SKIP() << "the sanitizer owns the allocator";
    std::string path = scratch_ / "a-path-too-long-for-a-short-string";
    fault::arm("malloc", 1, ENOMEM, true);
    int result = isSystemDir(path.c_str());
    fault::disarm();
    EXPECT_TRUE(fault::fired());
    EXPECT_EQ(result, 1);
}

// Run inside a scratch root, where the cwd is "/", "/scratch/rootlink" leads
// to "/" and "/scratch/bound" is /etc bound once more.
constexpr const char *kRefusedPaths[] = {
    "/",      "//",  "\t/etc \n", "/tmp//",  "/./etc",      "/usr/../etc",           " /home/",
    "etc",    "./",  "/var/..",  "/scratch/rootlink/usr", "/scratch/bound",
};

TEST_F(DeleteHomeDirTest, ProtectedPathsAreRefusedWithNothingRemoved) {
    ScratchDir mountPoint;
    inChild([&] { return enterStandInRoot(mountPoint.path()); },
            [] {
                ASSERT_EQ(::symlink("/", "/scratch/rootlink"), 0);
                ASSERT_EQ(::mkdir("/scratch/bound", 0755), 0);
                ASSERT_EQ(::mount("/etc", "/scratch/bound", nullptr, MS_BIND, nullptr), 0);
                EXPECT_EQ(isSystemDir("/scratch/bound"), 1);
                for (const char *text : kRefusedPaths) {
                    SCOPED_TRACE(testing::PrintToString(std::string(text)));
                    cim_captureStart();
                    EXPECT_EQ(deletePath(text), -1);
                    EXPECT_EQ(captured(), std::vector<Entry>{kProtectedDebug});
                    EXPECT_EQ(lastError(), kProtectedError);
                    expectStandInsIntact();
                }
            });
}

TEST_F(DeleteHomeDirTest, ProtectedDirectoryMountedInsideTheTreeStopsTheWalk) {
    ScratchDir mountPoint;
    inChild([&] { return enterStandInRoot(mountPoint.path()); },
            [] {
                makeDir("/scratch/joe");
                makeDir("/scratch/joe/deep");
                makeDir("/scratch/joe/deep/usr");
                ASSERT_EQ(::mount("/usr", "/scratch/joe/deep/usr", nullptr, MS_BIND, nullptr), 0);
                EXPECT_EQ(deletePath("/scratch/joe"), -1);
                EXPECT_EQ(captured(), std::vector<Entry>{kProtectedDebug});
                EXPECT_EQ(lastError(), kProtectedError);
                EXPECT_TRUE(exists("/scratch/joe/deep/usr/keep"));
                expectStandInsIntact();
            });
}

// ---- removal --------------------------------------------------------------------

TEST_F(DeleteHomeDirTest, TreeIsRemovedAndLinksLoseOnlyThemselves) {
    std::string outside = scratch_ / "outside";
    makeDir(outside);
    makeFile(outside + "/keep");
    makeDirOwnedBy(home_, 0755, kNobody);
    for (const char *dir : {"/a", "/a/b", "/a/b/c", "/empty", "/.hidden"}) makeDir(home_ + dir);
    for (const char *file : {"/.profile", "/a/f", "/a/b/c/f", "/.hidden/f"}) makeFile(home_ + file);
    ASSERT_EQ(::mkfifo((home_ + "/a/fifo").c_str(), 0600), 0);
    makeLink(outside, home_ + "/a/b/outside");
    makeLink(outside + "/keep", home_ + "/keeplink");
    makeLink(scratch_ / "nowhere", home_ + "/dangling");

    std::vector<char> key = writable(" \t" + home_ + " \r\n");
    EXPECT_EQ(deleteHomeDir(key.data()), 0);
    EXPECT_STREQ(key.data(), (" \t" + home_).c_str());
    EXPECT_FALSE(exists(home_));
    EXPECT_EQ(contents(outside), (std::set<std::string>{"", "/keep"}));
    EXPECT_EQ(captured(), std::vector<Entry>{});
    EXPECT_EQ(lastError(), kNoError);
}

TEST_F(DeleteHomeDirTest, PathNamingOneObjectRemovesOnlyThatObject) {
    std::string target = scratch_ / "target";
    makeDir(target);
    makeFile(target + "/keep");
    makeFile(home_);
    ASSERT_EQ(::lchown(home_.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(deletePath(home_), 0);
    EXPECT_FALSE(exists(home_));
    makeLink(target, home_);
    ASSERT_EQ(::lchown(home_.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(deletePath(home_), 0);
    EXPECT_FALSE(exists(home_));
    EXPECT_TRUE(exists(target + "/keep"));
    EXPECT_EQ(captured(), std::vector<Entry>{});
}

TEST_F(DeleteHomeDirTest, PathThatCannotStartTheWalkChangesNothing) {
    makeFile(home_);
    setLastError(ProviderError::notSupported, "earlier", "test");
    for (std::string text : {scratch_ / "missing", scratch_ / "missing/x", home_ + "/", std::string(), std::string(" \t\r\n")}) {
        SCOPED_TRACE(testing::PrintToString(text));
        std::vector<char> key = writable(text);
        EXPECT_EQ(deleteHomeDir(key.data()), -1);
    }
    EXPECT_TRUE(exists(home_));
    EXPECT_EQ(captured(), std::vector<Entry>{});
    EXPECT_EQ(lastError(), (LastError{5, "earlier", "test"}));
}

TEST_F(DeleteHomeDirTest, RelativePathIsTakenFromTheWorkingDirectory) {
    makeDirOwnedBy(home_, 0755, kNobody);
    makeFile(home_ + "/f");
    inChild([&] { return ::chdir(scratch_.path().c_str()) == 0; },
            [] {
                EXPECT_EQ(deletePath("home\n"), 0);
                EXPECT_EQ(captured(), std::vector<Entry>{});
            });
    EXPECT_FALSE(exists(home_));
}

// A tree below $H made by root, then removed by uid 65534, which owns $H and
// its parent. Each node: path below $H, 'd' or 'f', mode, whether 65534 owns it.
struct Node {
    const char *path;
    char kind;
    mode_t mode;
    bool nobodys;
};
struct UnprivilegedCase {
    const char *name;
    std::vector<Node> tree;
    int result;
    std::vector<Entry> reports; // $H stands for the home path
    LastError error;
    std::vector<const char *> kept;
};

const UnprivilegedCase kUnprivilegedCases[] = {
    {"file that may not be unlinked",
     {{"", 'd', 0755, true}, {"/ro", 'd', 0755, false}, {"/ro/f", 'f', 0644, false}},
     -1,
     {fileLog("$H/ro/f"), kFileDebug},
     kFileError,
     {"", "/ro", "/ro/f"}},
    {"directory that may not be removed",
     {{"", 'd', 0755, true}, {"/locked", 'd', 0755, false}, {"/locked/sub", 'd', 0755, false}},
     -1,
     {dirLog("$H/locked/sub"), kDirDebug},
     kDirError,
     {"", "/locked", "/locked/sub"}},
    {"unreadable subdirectory",
     {{"", 'd', 0755, true}, {"/gone", 'd', 0755, true}, {"/secret", 'd', 0300, true}, {"/secret/f", 'f', 0644, true}},
     -1,
     {unreadableLog("$H/secret"), dirLog("$H"), kDirDebug},
     kDirError,
     {"", "/secret", "/secret/f"}},
    // Not taken as removed: its own removal is tried after the entry, and fails.
    {"unreadable home directory",
     {{"", 'd', 0300, true}, {"/f", 'f', 0644, true}},
     -1,
     {unreadableLog("$H"), dirLog("$H"), kDirDebug},
     kDirError,
     {"", "/f"}},
};

TEST_F(DeleteHomeDirTest, UnprivilegedFailuresAreReported) {
    std::string parent = scratch_ / "nobody";
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
    for (const auto &c : kUnprivilegedCases) {
        SCOPED_TRACE(c.name);
        ScratchDir::removeTree(parent);
        makeDirOwnedBy(parent, 0755, kNobody);
        std::string home = parent + "/home";
        for (const Node &n : c.tree) {
            std::string path = home + n.path;
            if (n.kind == 'd') makeDirOwnedBy(path, n.mode, n.nobodys ? kNobody : 0);
            else makeFile(path);
            ASSERT_EQ(::chown(path.c_str(), n.nobodys ? kNobody : 0, n.nobodys ? kNobody : 0), 0);
        }
        std::vector<Entry> reports;
        for (Entry e : c.reports) {
            e.message = expandHome(e.message, home);
            reports.push_back(e);
        }
        inChild(dropToNobody, [&] {
            EXPECT_EQ(deletePath(home), c.result);
            EXPECT_EQ(captured(), reports);
            EXPECT_EQ(lastError(), c.error);
        });
        for (const char *kept : c.kept) EXPECT_TRUE(exists(home + kept)) << kept;
        EXPECT_FALSE(exists(home + "/gone"));
        if (IsSkipped()) return;
    }
}

// A subdirectory whose status cannot be read: after the resolution of the
// path, the deletion reads the status of /etc/login.defs (for its first
// user id) and the home's, then the subdirectory's, once, before it enters
// it. It is not entered, it is reported, and its directory then stays.
TEST_F(DeleteHomeDirTest, SubdirectoryWithoutStatusIsReportedAndKept) {
    guard::Resolved resolved;
    fault::count();
    ASSERT_EQ(guard::resolve(home_.c_str(), resolved), guard::Outcome::reached);
    int resolving = fault::calls("fstat");
    fault::disarm();
    for (int nth : {resolving + 3}) {
        SCOPED_TRACE(nth);
        ScratchDir::removeTree(home_);
        makeDirOwnedBy(home_, 0755, kNobody);
        makeDir(home_ + "/a");
        makeFile(home_ + "/a/f");
        cim_captureStart();
        {
            fault::Scope failStatus("fstat", nth, EIO);
            EXPECT_EQ(deletePath(home_), -1);
            EXPECT_TRUE(fault::fired());
        }
        EXPECT_EQ(captured(), (std::vector<Entry>{unreadableLog(home_ + "/a"), dirLog(home_), kDirDebug}));
        EXPECT_EQ(lastError(), kDirError);
        EXPECT_TRUE(exists(home_ + "/a/f"));
    }
}

// ---- a tree that changes under the walk ----------------------------------------------

// A directory with five files and a chain of twenty directories below it,
// deeper than the descriptors a walk keeps open.
void makeBranch(const std::string &top) {
    makeDir(top);
    for (const char *f : {"/f0", "/f1", "/f2", "/f3", "/f4"}) makeFile(top + f);
    std::string dir = top;
    for (int i = 0; i < 20; ++i) {
        dir += "/c";
        makeDir(dir);
        makeFile(dir + "/f");
    }
}

TEST_F(DeleteHomeDirTest, DirectorySwappedForALinkNeverLeadsOutOfTheTree) {
    std::string decoy = scratch_ / "decoy", sub = home_ + "/sub", link = home_ + "/swap";
    makeBranch(decoy);
    const std::set<std::string> before = contents(decoy);

    // The swapper owns the exchange while armed; disarming waits until it has
    // seen a generation that began after it was disarmed.
    std::atomic<bool> armed{false}, stop{false};
    std::atomic<int> generation{0}, seen{0}, swaps{0};
    std::thread swapper([&] {
        while (!stop) {
            int now = generation.load();
            if (armed && ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
            seen = now;
            if (!armed) std::this_thread::yield();
        }
    });
    auto disarm = [&] {
        armed = false;
        int now = ++generation;
        while (seen < now) std::this_thread::yield();
    };
    // On a loaded machine the swapper may get few turns: the runs go on past
    // their usual bound until it has swapped often enough to mean something.
    bool intact = true;
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::milliseconds(1500), hardEnd = start + std::chrono::seconds(15);
    auto goOn = [&](int run) {
        auto now = std::chrono::steady_clock::now();
        return (run < 200 && now < end) || (swaps < 20 && now < hardEnd);
    };
    for (int run = 0; intact && goOn(run); ++run) {
        makeDirOwnedBy(home_, 0755, kNobody);
        makeBranch(sub);
        makeLink(decoy, link);
        armed = true;
        int result = deletePath(home_);
        disarm();
        EXPECT_TRUE(result == 0 || result == -1);
        ScratchDir::removeTree(home_);
        intact = contents(decoy) == before;
    }
    stop = true;
    swapper.join();
    EXPECT_TRUE(intact);
    EXPECT_GT(swaps.load(), 0);
}

// ---- process-wide effects ----------------------------------------------------------

std::string workingDirectory() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/cwd", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// What a thread sees of the process while a removal runs on another.
struct Observer {
    std::set<int> before = openDescriptors();
    std::string cwd = workingDirectory();
    std::atomic<bool> done{false};
    std::size_t samples = 0;
    bool inherited = false, moved = false;

    void watch() {
        while (!done) {
            for (int fd : openDescriptors()) {
                if (before.count(fd)) continue;
                int flags = ::fcntl(fd, F_GETFD);
                if (flags >= 0 && !(flags & FD_CLOEXEC)) inherited = true;
            }
            if (workingDirectory() != cwd) moved = true;
            ++samples;
        }
    }
};

// Builds a chain of `depth` directories named "d" below `top`, each holding
// a file, relative to open descriptors (the path outgrows PATH_MAX).
void makeDeepTree(const std::string &top, int depth) {
    makeDirOwnedBy(top, 0755, kNobody);
    UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0) << i;
        UniqueFd file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(file) << i;
        at.reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(at) << i;
    }
}

// Run in a child whose descriptor limit leaves room for a few dozen more, far
// fewer than the tree's depth, with a tmpfs under the scratch directory so
// that nothing outlives the child.
TEST_F(DeleteHomeDirTest, DeepTreeIsRemovedWithBoundedDescriptorsAndNoProcessWideEffects) {
    constexpr int kDepth = 3000;
    constexpr std::size_t kHeadroom = 40;
    inChild([&] { return privateTmpfs(scratch_.path()); },
            [&] {
                makeDeepTree(home_, kDepth);
                if (::testing::Test::HasFailure()) return;
                Observer observer;
                struct rlimit limit;
                ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
                limit.rlim_cur = static_cast<rlim_t>(*observer.before.rbegin() + 1) + kHeadroom;
                ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

                std::thread watcher([&] { observer.watch(); });
                int result = deletePath(home_);
                observer.done = true;
                watcher.join();

                EXPECT_EQ(result, 0);
                EXPECT_FALSE(exists(home_));
                EXPECT_EQ(captured(), std::vector<Entry>{});
                EXPECT_GT(observer.samples, 0u);
                EXPECT_FALSE(observer.inherited);
                EXPECT_FALSE(observer.moved);
                EXPECT_EQ(openDescriptors(), observer.before);
            });
}

} // namespace
