// MoveAcrossTest.cpp: moves across file systems, each in a forked child
// inside a scratch root of its own with a second file system (a tmpfs): the
// home arriving whole with what a move keeps; each cause that stops the copy
// (named in the log, the home whole at its old name, nothing left behind);
// the copier killed, stopped or stalled; the target's file system full
// midway; the copier out of its owner's reach; a rename on one file system
// that says EXDEV; and a third party taking either name at every step.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <linux/fs.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "faultInject.h"
#include "forkedChild.h"
#include "homeDir.h"
#include "linkedProvider.h"
#include "scratchRoot.h"
#include "testSupport.h"
#include "tree.h"

namespace {

using namespace wbemtest;

constexpr uid_t kOwner = 65534;
constexpr const char kHome[] = "/scratch/home";
constexpr const char kTarget[] = "/other/export/joe";
constexpr const char kMoveText[] = "Could not move /scratch/home to /other/export/joe: ";

// Runs `body` in a forked child inside its own scratch root.
void inScratchRoot(const std::function<void()> &body) {
    ScratchDir mountPoint;
    inForkedChild([&] { return enterScratchRoot("", mountPoint.path()) && ::mkdir("/scratch", 0755) == 0; }, body,
                  "no private mount namespace");
}

int move(const char *home, const char *target, mode_t permissions = 0711) {
    std::string host = "localhost", user = "nobody", uid = "65534", group = "nogroup";
    std::vector<char> path = writable(home), text = writable(target);
    HomeDirInfo info{host.data(), path.data(), user.data(), uid.data(), group.data(), nullptr, 0, 0, 0, permissions};
    return ModifyHomeDir(info, text.data());
}

void giveToOwner(const std::string &root) {
    for (auto &[rel, node] : snapshot(root))
        ::lchown((rel == "." ? root : root + "/" + rel).c_str(), kOwner, nogroupId());
}

constexpr struct timespec kPast[2] = {{1000000000, 0}, {1000000000, 0}};

// The owner's home: files, a directory, a link, a hard link, a file with a
// hole, a FIFO, an extended attribute and times in the past.
void buildHome(const char *home = kHome) {
    const std::string h = home;
    ::mkdir(home, 0750);
    writeFile(h + "/keep", "the owner's file\n", 0640);
    ::mkdir((h + "/sub").c_str(), 0700);
    writeFile(h + "/sub/deeper", "deeper\n", 0600);
    ::symlink("keep", (h + "/link").c_str());
    ::link((h + "/keep").c_str(), (h + "/sub/keep2").c_str());
    int sparse = ::open((h + "/sparse").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    (void)!::pwrite(sparse, "end", 3, 1 << 20);
    ::close(sparse);
    ::mkfifo((h + "/pipe").c_str(), 0600);
    ::setxattr((h + "/keep").c_str(), "user.note", "kept", 4, 0);
    giveToOwner(h);
    for (const char *rel : {"/keep", "/sub", ""}) ::utimensat(AT_FDCWD, (h + rel).c_str(), kPast, AT_SYMLINK_NOFOLLOW);
}

bool mountOther(const char *size = "size=16m") {
    return ::mkdir("/other", 0755) == 0 && ::mount("tmpfs", "/other", "tmpfs", 0, size) == 0 &&
           ::chmod("/other", 0755) == 0 && ::mkdir("/other/export", 0755) == 0;
}

// What a move keeps beyond owners, modes and content.
struct Kept {
    time_t keepTime = 0, subTime = 0, homeTime = 0;
    bool hardLinked = false;
    blkcnt_t sparseBlocks = 0;
    std::string note;
    bool operator==(const Kept &) const = default;
};

Kept keptAt(const std::string &home) {
    Kept k;
    struct stat a {}, b {}, s {};
    ::lstat((home + "/keep").c_str(), &a);
    ::lstat((home + "/sub/keep2").c_str(), &b);
    k.keepTime = a.st_mtime;
    k.hardLinked = a.st_ino == b.st_ino && a.st_nlink == 2;
    ::lstat((home + "/sub").c_str(), &s);
    k.subTime = s.st_mtime;
    ::lstat(home.c_str(), &s);
    k.homeTime = s.st_mtime;
    ::lstat((home + "/sparse").c_str(), &s);
    k.sparseBlocks = s.st_blocks;
    char note[16];
    ssize_t n = ::getxattr((home + "/keep").c_str(), "user.note", note, sizeof note);
    if (n > 0) k.note.assign(note, static_cast<std::size_t>(n));
    return k;
}

Snapshot withTopMode(Snapshot s, mode_t mode) {
    s["."].mode = S_IFDIR | mode;
    return s;
}

TEST(MoveAcross, TheHomeArrivesWholeWithWhatAMoveKeeps) {
    inScratchRoot([] {
        ASSERT_TRUE(mountOther());
        buildHome();
        Snapshot before = snapshot(kHome);
        Kept kept = keptAt(kHome);
        ASSERT_EQ(kept.note, "kept");
        ASSERT_LE(kept.sparseBlocks, 16);
        EXPECT_EQ(move(kHome, kTarget), 0);
        EXPECT_EQ(captured(), std::vector<Entry>{});
        Snapshot after = snapshot(kTarget);
        EXPECT_EQ(after, withTopMode(before, 0711)) << diff(withTopMode(before, 0711), after);
        EXPECT_EQ(keptAt(kTarget), kept);
        EXPECT_FALSE(exists(kHome));
        EXPECT_EQ(detail::namesIn("/scratch"), std::vector<std::string>{});
        EXPECT_EQ(detail::namesIn("/other/export"), std::vector<std::string>{"joe"});
    });
}

// A rename on one file system that cannot cross (a project-quota directory
// says EXDEV so) takes the copy's road and arrives all the same.
TEST(MoveAcross, ARenameThatSaysItCannotCrossTakesTheCopy) {
    inScratchRoot([] {
        buildHome();
        Snapshot before = snapshot(kHome);
        fault::arm("renameat2", 1, EXDEV);
        EXPECT_EQ(move(kHome, "/scratch/moved"), 0);
        EXPECT_TRUE(fault::fired());
        fault::disarm();
        EXPECT_EQ(captured(), std::vector<Entry>{});
        EXPECT_EQ(snapshot("/scratch/moved"), withTopMode(before, 0711));
        EXPECT_EQ(detail::namesIn("/scratch"), std::vector<std::string>{"moved"});
    });
}

// ---- what stops a copy ---------------------------------------------------------------

void ownersDir(const std::string &path, mode_t mode) {
    ::mkdir(path.c_str(), 0755);
    writeFile(path + "/mod", "cached\n", 0644);
    giveToOwner(path);
    ::chmod(path.c_str(), mode);
}

void setFlag(const char *path, int flag) {
    int fd = ::open(path, O_RDONLY);
    int flags = flag;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
}

void killSelf(int sig) { ::kill(::getpid(), sig); }

// The root-only setting of the deadline, in the scratch root's /etc.
void setDeadline(const char *seconds) {
    ::mkdir("/etc/cimom", 0755);
    writeFile("/etc/cimom/move-deadline", seconds, 0644);
}

struct StopCase {
    const char *what;
    const char *otherSize;
    void (*set)(); // what the home holds, the machine's setting, the fault armed
    const char *cause;
    const char *debug;
    const char *error;
};
const StopCase kStops[] = {
    {"a file only root may read", "size=16m", [] { writeFile("/scratch/home/sub/rootonly", "root's\n", 0600); },
     "/scratch/home/sub/rootonly may not be read by its owner", "3 - Execution of mv failed (2)\n",
     "3 - Execution of mv failed"},
    {"a directory its owner made read-only", "size=16m", [] { ownersDir("/scratch/home/cache", 0555); },
     "/scratch/home/cache/mod may not be removed by its owner", "3 - Execution of mv failed (2)\n",
     "3 - Execution of mv failed"},
    {"a directory of root's", "size=16m",
     [] {
         ::mkdir("/scratch/home/rootdir", 0755);
         writeFile("/scratch/home/rootdir/f", "root's\n", 0644);
     },
     "/scratch/home/rootdir/f may not be removed by its owner", "3 - Execution of mv failed (2)\n",
     "3 - Execution of mv failed"},
    {"an immutable file", "size=16m",
     [] {
         writeFile("/scratch/home/frozen", "frozen\n", 0644);
         setFlag("/scratch/home/frozen", FS_IMMUTABLE_FL);
     },
     "/scratch/home/frozen may not be removed by its owner", "3 - Execution of mv failed (2)\n",
     "3 - Execution of mv failed"},
    {"a device", "size=16m", [] { ::mknod("/scratch/home/null", S_IFCHR | 0666, makedev(1, 3)); },
     "/scratch/home/null is a device, which its owner may not make", "3 - Execution of mv failed (2)\n",
     "3 - Execution of mv failed"},
    {"the target's file system full midway", "size=1m",
     [] {
         writeFile("/scratch/home/big", std::string(3 << 20, 'x'), 0644);
         giveToOwner("/scratch/home");
     },
     "/scratch/home/big: no room on the target's file system", "3 - Execution of mv failed (2)\n",
     "3 - Execution of mv failed"},
    {"the copier killed midway", "size=16m",
     [] { fault::armChangeInChild("statx", 4, [] { killSelf(SIGKILL); }); },
     "the copy was ended by signal 9 (Killed)", "2 - Execution of mv failed (2)\n", "2 - Execution of mv failed"},
    {"the copier stopped", "size=16m", [] { fault::armChangeInChild("statx", 4, [] { killSelf(SIGSTOP); }); },
     "the copy was stopped or traced", "3 - Execution of mv failed (2)\n", "3 - Execution of mv failed"},
    {"a copier that makes no progress", "size=16m",
     [] {
         setDeadline("1\n");
         fault::armChangeInChild("statx", 4, [] { ::sleep(5); });
     },
     "the copy made no progress for 1 seconds", "3 - Execution of mv failed (2)\n", "3 - Execution of mv failed"},
    {"no process for the copier", "size=16m", [] { fault::arm("fork", 1, EAGAIN); },
     "no process could be made for the copy", "1 - Execution of mv failed\n", "1 - Execution of mv failed"},
};

TEST(MoveAcross, WhatStopsTheCopyIsNamedAndLeavesTheHomeWhole) {
    for (const StopCase &c : kStops) {
        SCOPED_TRACE(c.what);
        inScratchRoot([&] {
            ASSERT_TRUE(mountOther(c.otherSize));
            buildHome();
            fault::disarm();
            c.set();
            Snapshot before = snapshot(kHome);
            cim_captureStart();
            EXPECT_EQ(move(kHome, kTarget), -1);
            fault::disarm();
            EXPECT_EQ(captured(), (std::vector<Entry>{logEntry(kMoveText + std::string(c.cause)),
                                                      debugEntry("ModifyHomeDir", c.debug)}));
            EXPECT_EQ(lastError(), (LastError{0, c.error, "ModifyHomeDir"}));
            EXPECT_EQ(snapshot(kHome), before) << diff(before, snapshot(kHome));
            EXPECT_EQ(detail::namesIn("/scratch"), std::vector<std::string>{"home"});
            EXPECT_EQ(detail::namesIn("/other/export"), std::vector<std::string>{});
            setFlag("/scratch/home/frozen", 0);
        });
        if (::testing::Test::IsSkipped()) return;
    }
}

// ---- a third party taking a name ---------------------------------------------------------

// Which names the third party (one who may write both parents) takes.
enum Taker { kTakesTarget = 1, kTakesOldName = 2 };

// Takes the target's name when it is free or holds the move's reservation
// (an empty directory of root's, which it puts aside), and the old name
// when it is free: a directory of its own with a file.
void takeNames(int which) {
    struct stat st;
    bool there = ::lstat(kTarget, &st) == 0;
    bool reserved = there && st.st_uid == 0 && detail::namesIn(kTarget).empty();
    if ((which & kTakesTarget) && (reserved || !there)) {
        if (reserved) ::rename(kTarget, "/other/export/aside");
        ::mkdir(kTarget, 0755);
        writeFile(std::string(kTarget) + "/theirs", "theirs\n", 0644);
    }
    if ((which & kTakesOldName) && ::lstat(kHome, &st) != 0) {
        ::mkdir(kHome, 0755);
        writeFile(std::string(kHome) + "/theirs", "theirs\n", 0644);
    }
}

// The places that hold the home as it was, among its two names and the
// place the log says it is at; the log's place is then its owner's.
std::vector<std::string> placesOfHome(const Snapshot &before, const std::vector<Entry> &log) {
    std::vector<std::string> candidates{kHome, kTarget};
    const std::string said = "The home directory is now at ";
    for (const Entry &e : log)
        if (e.message.rfind(said, 0) == 0 && e.message.substr(said.size()) != kTarget)
            candidates.push_back(e.message.substr(said.size()));
    std::vector<std::string> places;
    for (const std::string &at : candidates) {
        Snapshot now = snapshot(at);
        if (!now.empty() && withTopMode(now, 0750) == before) places.push_back(at);
    }
    return places;
}

// The calls of the move before which the third party acts.
constexpr const char *kSteps[] = {"mkdirat", "openat", "fstat", "fstatat", "fchmod", "fchown", "renameat2",
                                  "unlinkat", "fork", "read", "write"};

TEST(MoveAcross, ANameTakenAtAnyStepLeavesTheHomeWholeAtOnePlace) {
    inScratchRoot([] {
        ASSERT_TRUE(mountOther());
        buildHome();
        Snapshot before = withTopMode(snapshot(kHome), 0750);
        fault::count();
        ASSERT_EQ(move(kHome, kTarget), 0);
        std::vector<std::pair<const char *, int>> steps;
        for (const char *call : kSteps) steps.push_back({call, fault::calls(call)});
        fault::disarm();
        int runs = 0;
        for (int which : {int{kTakesTarget}, int{kTakesOldName}, kTakesTarget | kTakesOldName})
            for (auto [call, n] : steps)
                for (int nth = 1; nth <= n; ++nth) {
                    SCOPED_TRACE(std::string(call) + " #" + std::to_string(nth) + " takes " + std::to_string(which));
                    ScratchDir::removeTree(kHome);
                    for (const std::string &name : detail::namesIn("/scratch")) ScratchDir::removeTree("/scratch/" + name);
                    for (const std::string &name : detail::namesIn("/other/export"))
                        ScratchDir::removeTree("/other/export/" + name);
                    buildHome();
                    cim_captureStart();
                    fault::armChange(call, nth, [which] { takeNames(which); });
                    int rc = move(kHome, kTarget);
                    fault::disarm();
                    std::vector<Entry> log = captured();
                    std::vector<std::string> places = placesOfHome(before, log);
                    ASSERT_EQ(places.size(), 1u) << "rc " << rc;
                    if (rc == 0) {
                        EXPECT_EQ(places[0], kTarget);
                    }
                    if (places[0] != kHome && places[0] != kTarget) {
                        EXPECT_EQ(ownerOf(places[0] + "/..").first, kOwner); // the owner may reach it
                    }
                    // Nothing of the move's own is left but where the home is.
                    for (const char *dir : {"/scratch", "/other/export"})
                        for (const std::string &name : detail::namesIn(dir)) {
                            std::string path = std::string(dir) + "/" + name;
                            if (name.find(".move-") != std::string::npos) {
                                EXPECT_EQ(places[0].rfind(path, 0), 0u) << path << " left behind";
                            }
                        }
                    ++runs;
                }
        EXPECT_GT(runs, 100);
    });
}

// A copy that stops once the old name was taken meanwhile: the new name
// lies on another file system and cannot take the home, so it stays whole
// in its staging directory, given to its owner, and the log says where.
TEST(MoveAcross, AHomeThatCannotGoBackStaysWithItsOwnerAndTheLogSaysWhere) {
    for (int which : {int{kTakesOldName}, kTakesTarget | kTakesOldName}) {
        SCOPED_TRACE(which);
        inScratchRoot([which] {
            ASSERT_TRUE(mountOther());
            buildHome();
            writeFile("/scratch/home/sub/rootonly", "root's\n", 0600);
            Snapshot before = withTopMode(snapshot(kHome), 0750);
            cim_captureStart();
            fault::armChange("fork", 1, [which] { takeNames(which); });
            EXPECT_EQ(move(kHome, kTarget), -1);
            fault::disarm();
            std::vector<Entry> log = captured();
            std::vector<std::string> places = placesOfHome(before, log);
            ASSERT_EQ(places.size(), 1u);
            EXPECT_EQ(places[0].rfind("/scratch/.home.move-", 0), 0u) << places[0];
            EXPECT_EQ(ownerOf(places[0] + "/..").first, kOwner);
            EXPECT_EQ(log, (std::vector<Entry>{
                               logEntry("The home directory is now at " + places[0]),
                               logEntry(kMoveText + std::string("/scratch/home/sub/rootonly may not be read by its owner")),
                               debugEntry("ModifyHomeDir", "3 - Execution of mv failed (2)\n")}));
            EXPECT_TRUE(exists(std::string(kHome) + "/theirs"));
            EXPECT_EQ(detail::namesIn("/other/export").size(), which == kTakesOldName ? 0u : 2u); // theirs, aside
        });
    }
}

} // namespace
