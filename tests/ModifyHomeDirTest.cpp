// ModifyHomeDirTest.cpp: relocation of a home directory on real directories
// and the real move program: the same-path roads, moves, the refused targets,
// the protected paths (inside a private mount namespace and scratch root),
// every failure report, and lastslash.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "faultInject.h"
#include "homeDir.h"
#include "report.h"
#include "resources.h"
#include "forkedChild.h"
#include "linkedProvider.h"
#include "scratchRoot.h"
#include "testSupport.h"
#include "tree.h"

namespace {

using namespace wbemtest;

// Replaces $HOME with the home path and $S with the scratch directory.
std::string expandPaths(const std::string &pattern, const std::string &home, const std::string &scratch) {
    return expand(pattern, {{"$HOME", home}, {"$S", scratch}});
}

const Entry kProtectedDebug = debugEntry("ModifyHomeDir", "Attempting to delete an important directory\n");
const LastError kProtectedError{10, "Attempting to delete an important directory", "deleteHomeDir"};
const LastError kNoError{};

// A request for the home directory at `path`; the texts live as long as the
// object.
struct Request {
    explicit Request(std::string home) : path(std::move(home)) {}

    std::string path;
    std::string host = "localhost", user = "nobody", uid = "65534", group = "nogroup";
    std::string skeleton;

    HomeDirInfo info(mode_t permissions) {
        return {host.data(), path.data(), user.data(), uid.data(), group.data(),
                skeleton.empty() ? nullptr : skeleton.data(), 0, 0, 0, permissions};
    }
};

int modify(Request &request, mode_t permissions, const char *newPath) {
    if (!newPath) return ModifyHomeDir(request.info(permissions), nullptr);
    std::vector<char> text = writable(newPath);
    return ModifyHomeDir(request.info(permissions), text.data());
}

int modify(Request &request, mode_t permissions, const std::string &newPath) {
    return modify(request, permissions, newPath.c_str());
}

class ModifyHomeDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldMask_ = ::umask(022);
        (void)lastError();
        cim_captureStart();
    }
    void TearDown() override {
        fault::disarm();
        ::umask(oldMask_);
        if (cwd_) {
            EXPECT_EQ(::fchdir(cwd_.get()), 0);
        }
    }

    // Moves the process into the scratch directory until the test ends, for
    // relative paths.
    void enterScratch() {
        cwd_.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(cwd_);
        ASSERT_EQ(::chdir(scratch_.path().c_str()), 0);
    }

    ScratchDir scratch_;
    wbemtest::AsPrincipal principal_;
    std::string home_ = scratch_ / "home";

private:
    mode_t oldMask_ = 0;
    UniqueFd cwd_;
};

// ---- lastslash ----------------------------------------------------------------

struct LastSlashCase {
    const char *text;
    int index; // -1: null
};
constexpr LastSlashCase kLastSlashCases[] = {
    {"/a/b", 2}, {"/a/b/", 2}, {"/a//b", 2}, {"/a", 0}, {"//a", 0}, {"/", -1},
    {"///", -1}, {"a/b", -1},  {"", -1},     {"/ab/cd//", 3},
};

TEST(LastSlash, FindsTheSeparatorBeforeTheLastComponent) {
    for (const auto &c : kLastSlashCases) {
        SCOPED_TRACE(c.text);
        std::vector<char> text = writable(c.text);
        const char *found = lastslash(text.data());
        EXPECT_EQ(found, c.index < 0 ? nullptr : text.data() + c.index);
    }
}

// ---- same path ------------------------------------------------------------------

TEST_F(ModifyHomeDirTest, SamePathOnlySetsPermissions) {
    // nullptr: no new path; $HOME stands for the current path.
    const char *const newPaths[] = {nullptr, "", " \t\r\n", " $HOME\n"};
    for (const char *newPath : newPaths) {
        SCOPED_TRACE(newPath ? newPath : "(null)");
        ScratchDir::removeTree(home_);
        makeHome(home_);
        Request request{home_};
        cim_captureStart();
        std::vector<char> text = writable(newPath ? expandPaths(newPath, home_, scratch_.path()) : "");
        EXPECT_EQ(ModifyHomeDir(request.info(0700), newPath ? text.data() : nullptr), 0);
        EXPECT_EQ(modeOf(home_), 0700u);
        EXPECT_TRUE(exists(home_ + "/keep"));
        EXPECT_EQ(captured(), std::vector<Entry>{});
        EXPECT_EQ(lastError(), kNoError);
        if (newPath && std::strchr(newPath, '$')) {
            EXPECT_STREQ(text.data(), (" " + home_).c_str());
        }
    }
}

TEST_F(ModifyHomeDirTest, SamePathPermissionFailureIsReported) {
    makeHome(home_);
    Request request{home_};
    fault::Scope failChmod("fchmod", 1, EPERM);
    EXPECT_EQ(modify(request, 0700, nullptr), -1);
    EXPECT_EQ(captured(), std::vector<Entry>{debugEntry("ModifyHomeDir", "Failed to set permissions on directory\n")});
    EXPECT_EQ(lastError(), (LastError{0, "Failed to set permissions on directory", "ModifyHomeDir"}));
    EXPECT_EQ(modeOf(home_), 0755u);
}

TEST_F(ModifyHomeDirTest, SamePathMissingCreatesTheHome) {
    std::string skeleton = scratch_ / "skel";
    makeDir(skeleton, 0755);
    makeFile(skeleton + "/local.login");
    Request request{scratch_ / "new/home"};
    request.skeleton = skeleton;
    EXPECT_EQ(modify(request, 0700, " "), 0);
    EXPECT_EQ(modeOf(request.path), 0700u);
    EXPECT_EQ(modeOf(scratch_ / "new"), 0755u); // its owner may search it
    EXPECT_TRUE(exists(request.path + "/.login"));
    struct stat st {};
    EXPECT_EQ(::stat(request.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(lastError(), kNoError);
}

// ---- moves ------------------------------------------------------------------------

TEST_F(ModifyHomeDirTest, MoveMakesMissingParentsAndSetsPermissions) {
    makeHome(home_);
    ::umask(077);
    Request request{home_};
    std::string target = scratch_ / "a/b/c";
    EXPECT_EQ(modify(request, 0711, "\t" + target + " "), 0);
    EXPECT_FALSE(exists(home_));
    EXPECT_EQ(modeOf(scratch_ / "a"), 0755u); // its owner may search them
    EXPECT_EQ(modeOf(scratch_ / "a/b"), 0755u);
    EXPECT_EQ(modeOf(target), 0711u);
    EXPECT_EQ(modeOf(target + "/keep"), 0644u);
    EXPECT_EQ(captured(), std::vector<Entry>{});
    EXPECT_EQ(lastError(), kNoError);
}

TEST_F(ModifyHomeDirTest, CurrentPathStartingWithDashIsMovedAsAPath) {
    // Taken as an option, this name would make the move program print its
    // help and succeed without moving anything.
    enterScratch();
    makeHome(scratch_ / "--help");
    Request request{"--help"};
    std::string target = scratch_ / "moved";
    EXPECT_EQ(modify(request, 0700, target), 0);
    EXPECT_FALSE(exists(scratch_ / "--help"));
    EXPECT_TRUE(exists(target + "/keep"));
    EXPECT_EQ(modeOf(target), 0700u);
}

struct TakenTargetCase {
    const char *newPath;
    const char *logged; // the target the log entry names
};
constexpr TakenTargetCase kTakenTargets[] = {
    {"$S/taken", "$S/taken"},         {" $S/taken\t", "$S/taken"}, {"$HOME/", "$HOME/"},
    {"$S/file", "$S/file"},           {"$S/file/below", "$S/file/below"},
};

TEST_F(ModifyHomeDirTest, TakenTargetIsRefusedAndLogged) {
    makeHome(home_);
    makeDir(scratch_ / "taken", 0755);
    makeFile(scratch_ / "file");
    for (const auto &c : kTakenTargets) {
        SCOPED_TRACE(c.newPath);
        Request request{home_};
        cim_captureStart();
        EXPECT_EQ(modify(request, 0700, expandPaths(c.newPath, home_, scratch_.path())), -1);
        std::string logged = expandPaths(c.logged, home_, scratch_.path());
        EXPECT_EQ(captured(),
                  (std::vector<Entry>{logEntry("Destination path " + logged + " already exists"),
                                      debugEntry("ModifyHomeDir",
                                                 "Destination path already exists (path written to log file)\n")}));
        EXPECT_EQ(lastError(),
                  (LastError{1, "Destination path already exists (path written to log file)", "ModifyHomeDir"}));
        EXPECT_EQ(modeOf(home_), 0755u);
        EXPECT_TRUE(exists(home_ + "/keep"));
        EXPECT_FALSE(exists(scratch_ / "taken/home"));
    }
}

TEST_F(ModifyHomeDirTest, RelativeTargetIsInvalid) {
    enterScratch();
    makeHome(home_);
    Request request{home_};
    EXPECT_EQ(modify(request, 0700, "newhome/joe"), -1);
    EXPECT_EQ(captured(), std::vector<Entry>{debugEntry("ModifyHomeDir", "Invalid destination path\n")});
    EXPECT_EQ(lastError(), (LastError{1, "Invalid destination path", "ModifyHomeDir"}));
    EXPECT_FALSE(exists(scratch_ / "newhome"));
    EXPECT_EQ(modeOf(home_), 0755u);
}

// A directory put at the target between the check and the move (a second
// move onto the same target, say) is neither moved into nor replaced.
TEST_F(ModifyHomeDirTest, DirectoryAppearingAtTargetIsNotMovedInto) {
    makeHome(home_);
    std::string target = scratch_ / "taken";
    Request request{home_};
    cim_captureStart();
    // Made after every look at the target, as the rename is made.
    fault::armChange("renameat2", 1, [&] {
        makeDir(target, 0755);
        makeFile(target + "/theirs");
    });
    EXPECT_EQ(modify(request, 0700, target), -1);
    EXPECT_TRUE(fault::fired());
    EXPECT_EQ(captured(), (std::vector<Entry>{logEntry("Could not move " + home_ + " to " + target + ": File exists"),
                                              debugEntry("ModifyHomeDir", "3 - Execution of mv failed (2)\n")}));
    EXPECT_EQ(lastError(), (LastError{0, "3 - Execution of mv failed", "ModifyHomeDir"}));
    EXPECT_FALSE(exists(target + "/home"));
    EXPECT_TRUE(exists(target + "/theirs"));
    EXPECT_TRUE(exists(home_ + "/keep"));
}

// ---- failures of the move -----------------------------------------------------------

// On one file system the move is the provider's own rename: no process is
// made. Its failures take the move program's row with the reason logged;
// one that says the rename cannot cross takes the copy's road (below).
struct RenameFailureCase {
    int error;          // 0: none injected, the home is missing
    const char *logged; // the reason; $HOME stands for the home
};
constexpr RenameFailureCase kRenameFailures[] = {
    {EACCES, "Permission denied"},
    {ENOSPC, "No space left on device"},
    {EBUSY, "Device or resource busy"},
    {0, "No such file or directory"},
};

TEST_F(ModifyHomeDirTest, ARenameThatFailsReportsItsReason) {
    int row = 0;
    for (const auto &c : kRenameFailures) {
        SCOPED_TRACE(c.error);
        std::string base = scratch_ / std::to_string(row++);
        makeDir(base, 0755);
        std::string home = base + "/home", target = base + "/p/moved";
        if (c.error) makeHome(home);
        Request request{home};
        cim_captureStart();
        fault::count();
        if (c.error) fault::arm("renameat2", 1, c.error);
        EXPECT_EQ(modify(request, 0700, target), -1);
        EXPECT_EQ(fault::fired(), c.error != 0);
        fault::disarm();
        EXPECT_EQ(captured(), (std::vector<Entry>{
                                  logEntry("Could not move " + home + " to " + target + ": " +
                                           expandPaths(c.logged, home, scratch_.path())),
                                  debugEntry("ModifyHomeDir", "3 - Execution of mv failed (2)\n")}));
        EXPECT_EQ(lastError(), (LastError{0, "3 - Execution of mv failed", "ModifyHomeDir"}));
        EXPECT_EQ(modeOf(base + "/p"), 0755u);
        EXPECT_FALSE(exists(target));
        EXPECT_EQ(exists(home + "/keep"), c.error != 0);
    }
}

// A rename that cannot cross file systems hands the home to the copy, made
// with its owner's rights: the move is done all the same.
TEST_F(ModifyHomeDirTest, ARenameThatCannotCrossTakesTheCopy) {
    makeHome(home_);
    Request request{home_};
    fault::Scope cannotCross("renameat2", 1, EXDEV);
    EXPECT_EQ(modify(request, 0700, scratch_ / "moved"), 0);
    EXPECT_TRUE(fault::fired());
    EXPECT_TRUE(exists(scratch_ / "moved/keep"));
    EXPECT_FALSE(exists(home_));
}

TEST_F(ModifyHomeDirTest, AMoveOnOneFileSystemStartsNoProcess) {
    makeHome(home_);
    Request request{home_};
    fault::count();
    EXPECT_EQ(modify(request, 0700, scratch_ / "moved"), 0);
    EXPECT_EQ(fault::calls("fork") + fault::calls("vfork"), 0);
    EXPECT_TRUE(exists(scratch_ / "moved/keep"));
}

// A home whose path was missing a component when it was resolved is not
// looked for again by name: a link planted there while the target's parents
// are made (here by root, as a user who may write the directory could) would
// lead the move program to another object of the home's name.
TEST_F(ModifyHomeDirTest, AHomeBehindAMissingComponentIsNeverMoved) {
    std::string grp = scratch_ / "grp", decoy = scratch_ / "sys/home";
    makeDir(grp, 0755);
    makeDir(scratch_ / "sys", 0755);
    makeHome(decoy, 0700);
    Request request{grp + "/joe/home"};
    std::string target = scratch_ / "dst/new/home";
    fault::armChange("mkdirat", 1, [&] { makeLink(scratch_ / "sys", grp + "/joe"); });
    EXPECT_EQ(modify(request, 0755, target), -1);
    EXPECT_TRUE(fault::fired());
    fault::disarm();
    EXPECT_EQ(captured(), (std::vector<Entry>{logEntry("Could not move " + request.path + " to " + target +
                                                       ": No such file or directory"),
                                              debugEntry("ModifyHomeDir", "3 - Execution of mv failed (2)\n")}));
    EXPECT_EQ(lastError(), (LastError{0, "3 - Execution of mv failed", "ModifyHomeDir"}));
    EXPECT_EQ(modeOf(decoy), 0700u);
    EXPECT_TRUE(exists(decoy + "/keep"));
    EXPECT_FALSE(exists(target));
}

TEST_F(ModifyHomeDirTest, PermissionFailureAfterMoveIsOnlyLogged) {
    makeHome(home_);
    Request request{home_};
    std::string target = scratch_ / "moved";
    setLastError(ProviderError::notSupported, "earlier failure", "earlier");
    fault::Scope failChmod("fchmod", 1, EPERM);
    EXPECT_EQ(modify(request, 0700, target), -1);
    EXPECT_EQ(captured(), std::vector<Entry>{logEntry("Permissions could not be set for directory: " + target + ".")});
    EXPECT_EQ(lastError(), (LastError{5, "earlier failure", "earlier"}));
    EXPECT_EQ(modeOf(target), 0755u);
    EXPECT_FALSE(exists(home_));
}

// ---- protected paths, inside a scratch root -------------------------------------------

// Runs `body` in a forked child inside its own scratch root. The child's
// assertions print their failures and fail the test here through its exit
// status.
void inScratchRoot(const std::function<void()> &body) {
    ScratchDir mountPoint;
    inForkedChild([&] { return enterScratchRoot("", mountPoint.path()) && ::mkdir("/scratch", 0755) == 0; }, body,
                  "no private mount namespace");
}

struct ProtectedCase {
    const char *current;
    const char *newPath;
    const char *made;    // made, 0750
    const char *madeTop; // the highest of its parents that was missing, 0755
};
constexpr ProtectedCase kProtectedCases[] = {
    {"/scratch/home", "/tmp", nullptr, nullptr},
    {"/scratch/home", " /tmp \n", nullptr, nullptr},
    {"/scratch/home", "/tmp/", nullptr, nullptr},
    {"/scratch/home", "/tmp//", nullptr, nullptr},
    {"/scratch/home", "/./tmp", nullptr, nullptr},
    {"/scratch/home", "/", nullptr, nullptr},
    {"/scratch/home", "//", nullptr, nullptr},
    {"/home", "/scratch/export/home/joe", "/scratch/export/home/joe", "/scratch/export"},
    {"/home", nullptr, nullptr, nullptr},
    {"/etc/", "/scratch/etc", "/scratch/etc", nullptr},
};

TEST_F(ModifyHomeDirTest, ProtectedPathsAreNeitherMovedNorReplaced) {
    for (const auto &c : kProtectedCases) {
        SCOPED_TRACE(std::string(c.current) + " -> " + (c.newPath ? c.newPath : "(null)"));
        inScratchRoot([&] {
            ::umask(077);
            makeHome("/scratch/home");
            makeFile("/home/keep");
            Request request{c.current};
            EXPECT_EQ(modify(request, 0700, c.newPath), -1);
            EXPECT_EQ(captured(), std::vector<Entry>{kProtectedDebug});
            EXPECT_EQ(lastError(), kProtectedError);
            EXPECT_EQ(modeOf("/scratch/home"), 0755u);
            EXPECT_TRUE(exists("/scratch/home/keep"));
            EXPECT_TRUE(exists("/home/keep"));
            EXPECT_EQ(modeOf("/home"), 0755u);
            EXPECT_EQ(modeOf("/tmp"), 01777u);
            EXPECT_EQ(modeOf("/etc"), 0755u);
            if (c.made) {
                EXPECT_EQ(modeOf(c.made), 0750u);
            }
            if (c.madeTop) {
                EXPECT_EQ(modeOf(c.madeTop), 0755u);
            }
        });
        if (IsSkipped()) return;
    }
}

TEST_F(ModifyHomeDirTest, MoveBelowTheRootMakesNoParent) {
    inScratchRoot([] {
        makeHome("/scratch/home");
        Request request{"/scratch/home"};
        EXPECT_EQ(modify(request, 0700, "/newhome"), 0);
        EXPECT_EQ(modeOf("/newhome"), 0700u);
        EXPECT_TRUE(exists("/newhome/keep"));
        EXPECT_FALSE(exists("/scratch/home"));
    });
}

} // namespace
