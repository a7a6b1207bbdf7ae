// HomeLockTest.cpp: the locks of the requests that change a home: a lock
// directory anyone but root could reach is never used, and every change
// is then refused with its row before it changes anything; a request that
// meets a held lock waits, and once it has the lock looks at the home
// afresh. Each test runs in a forked child inside a scratch root, whose
// /run holds the locks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "homeDir.h"
#include "homeLock.h"
#include "forkedChild.h"
#include "linkedProvider.h"
#include "scratchRoot.h"
#include "testSupport.h"
#include "tree.h"

namespace {

using namespace wbemtest;

constexpr const char kLockDir[] = "/run/libWBEMuser";
constexpr const char kHome[] = "/scratch/home";

void inScratchRoot(const std::function<void()> &body) {
    ScratchDir mountPoint;
    inForkedChild([&] { return enterScratchRoot("", mountPoint.path()) && ::mkdir("/scratch", 0755) == 0; }, body,
                  "no private mount namespace");
}

// A request's texts, writable as the file operations need them.
struct Texts {
    std::string host = "localhost", path, user = "nobody", uid = "65534", group = "nogroup", skel = "/scratch/skel";
    explicit Texts(std::string p) : path(std::move(p)) {}
    HomeDirInfo info(mode_t mode) {
        return {host.data(), path.data(), user.data(), uid.data(), group.data(), skel.data(), 0, 0, 0, mode};
    }
};

int createAt(const char *path) {
    Texts t(path);
    return performCreateHomeDir(t.info(0700));
}
int deleteAt(const char *path) {
    std::vector<char> text = writable(path);
    return deleteHomeDir(text.data());
}
int modifyAt(const char *path, const char *newPath) {
    Texts t(path);
    std::vector<char> target = writable(newPath);
    return ModifyHomeDir(t.info(0700), target.data());
}

// Lock directories that someone other than root could reach or replace.
struct UnsafeDirCase {
    const char *name;
    void (*make)();
};
constexpr UnsafeDirCase kUnsafeDirs[] = {
    {"open to others", [] { makeDir(kLockDir, 0755); }},
    {"another user's", [] { makeDirOwnedBy(kLockDir, 0700, kNobody); }},
    {"a link to root's directory", [] {
         makeDir("/scratch/locks", 0700);
         makeLink("/scratch/locks", kLockDir);
     }},
    {"a file", [] { makeFile(kLockDir, "", 0600); }},
};

struct RefusedCase {
    const char *name;
    std::function<int()> send;
    LastError row;
};

TEST(HomeLock, LockDirectoryOthersCouldReachRefusesEveryChangeBeforeItsFirst) {
    inScratchRoot([] {
        makeDir("/scratch/skel");
        makeFile("/scratch/skel/local.login", "login");
        const RefusedCase requests[] = {
            {"create", [] { return createAt("/scratch/new"); }, {0, "Failed to make directory", "mkDirWithPerms"}},
            {"delete", [] { return deleteAt(kHome); },
             {0, "Error removing directory (file name logged in log file)", "emptyDir"}},
            {"re-permission", [] { return modifyAt(kHome, ""); },
             {0, "Failed to set permissions on directory", "ModifyHomeDir"}},
            {"move", [] { return modifyAt(kHome, "/scratch/moved"); },
             {0, "3 - Execution of mv failed", "ModifyHomeDir"}},
        };
        for (const UnsafeDirCase &dir : kUnsafeDirs) {
            for (const RefusedCase &request : requests) {
                SCOPED_TRACE(std::string(dir.name) + ": " + request.name);
                ScratchDir::removeTree(kLockDir);
                ScratchDir::removeTree("/scratch/locks");
                ScratchDir::removeTree(kHome);
                makeHome(kHome);
                dir.make();
                Snapshot before = snapshot("/scratch");
                EXPECT_EQ(request.send(), -1);
                EXPECT_EQ(lastError(), request.row);
                EXPECT_EQ(snapshot("/scratch"), before);
            }
        }
    });
}

// A delete that meets the lock of another request waits for it; the other
// moves the home away meanwhile, and the delete, once it has the lock,
// finds nothing there: it fails without a report and removes nothing.
TEST(HomeLock, RequestWaitsForTheHolderAndThenLooksAfresh) {
    inScratchRoot([] {
        makeHome(kHome); // holding "keep"
        UniqueFd scratch(::open("/scratch", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        ASSERT_EQ(::fstat(scratch.get(), &st), 0);
        homelock::Held held;
        ASSERT_TRUE(held.take({{scratch.get(), &st, "home"}}));
        int result = 0;
        LastError error;
        std::thread deleting([&] {
            result = deleteAt(kHome);
            error = lastError();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(exists(std::string(kHome) + "/keep")) << "the delete did not wait";
        ASSERT_EQ(::rename(kHome, "/scratch/moved"), 0);
        held.release();
        deleting.join();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, LastError{});
        EXPECT_TRUE(exists("/scratch/moved/keep"));
        EXPECT_FALSE(lockLeftIn(kLockDir));
    });
}

} // namespace
