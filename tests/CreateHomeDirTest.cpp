// CreateHomeDirTest.cpp: making home directories on real directories: the
// directory helpers, the skeleton copy, the ownership walk and the creation
// itself, their failure reports, hostile trees and directories swapped for
// links while the walks run.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "faultInject.h"
#include "homeDir.h"
#include "resources.h"
#include "forkedChild.h"
#include "linkedProvider.h"
#include "testSupport.h"
#include "tree.h"

namespace {
// The provider's buffers come from the nothrow array allocation; a test can
// make the n-th one on its thread come back null, as when memory runs out.
thread_local int allocFailAt = 0; // 0: never
thread_local int allocSeen = 0;

// Called on this thread when a directory listing has been read to its end,
// with the listed directory: the moment after a walk has read a listing and
// before it enters the directories named in it.
thread_local std::function<void(int)> afterListing;
} // namespace

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    if (allocFailAt > 0 && ++allocSeen == allocFailAt) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

extern "C" ssize_t getdents64(int fd, void *buf, size_t n) noexcept {
    static auto real = reinterpret_cast<ssize_t (*)(int, void *, size_t)>(dlsym(RTLD_NEXT, "getdents64"));
    ssize_t got = real(fd, buf, n);
    if (got == 0 && afterListing) afterListing(fd);
    return got;
}

namespace {

using namespace wbemtest;

constexpr gid_t kNogroup = 65534;
const LastError kNoError{};
const LastError kChownError{0, "Failed to change owner of new directory (path written to log file)", "chownDirBranch"};
using Entries = std::vector<Entry>;

// ---- trees on disk ----------------------------------------------------------------

// Bytes that a copy loses or reorders visibly: every value, NULs included,
// over several copy chunks.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// ---- requests ------------------------------------------------------------------------

// A create request for `path`; the texts live as long as the object, writable.
struct Request {
    explicit Request(const std::string &home, const std::string &skel = {})
        : path(writable(home)), skeleton(writable(skel)) {}

    std::vector<char> path;
    std::string host = "localhost", user = "nobody", uid = "65534", group = "nogroup";
    std::vector<char> skeleton; // the empty text stands for no initFilePath
    bool noSkeleton = false;

    HomeDirInfo info(mode_t permissions) {
        char *init = noSkeleton ? nullptr : skeleton.data();
        return {host.data(), path.data(), user.data(), uid.data(), group.data(), init, 0, 0, 0, permissions};
    }
};

int create(Request &request, mode_t permissions = 0750) { return performCreateHomeDir(request.info(permissions)); }

// Creates the home with `plant` run once the copy has listed the template
// and before it makes anything: what it plants stands for whatever the
// ownership walk may meet in a tree. The copy fails to give the template's
// one file away, so the walk runs, as after any give that failed.
int createPlanting(Request &request, const std::function<void()> &plant) {
    std::string skel(request.skeleton.data());
    makeFile(skel + "/seed", "seed");
    struct stat listed;
    EXPECT_EQ(::stat(skel.c_str(), &listed), 0);
    bool planted = false;
    afterListing = [&](int fd) {
        struct stat st;
        if (planted || ::fstat(fd, &st) != 0 || st.st_ino != listed.st_ino) return;
        planted = true;
        plant();
    };
    fault::arm("fchown", 1, EPERM);
    int result = create(request);
    fault::disarm();
    afterListing = nullptr;
    EXPECT_TRUE(planted);
    return result;
}

// ---- children --------------------------------------------------------------------------

enum class As { root, nobody };

// Runs body in a forked child, as root or as nobody, optionally in a private
// mount namespace.
void inChildAs(As as, const std::function<void()> &body, bool privateMounts = false) {
    wbemtest::inForkedChild(
        [&] { return (!privateMounts || privateMountNamespace()) && (as != As::nobody || dropToNobody()); }, body,
        "no private mount namespace or uid");
}

class CreateHomeDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldMask_ = ::umask(077);
        (void)lastError();
        cim_captureStart();
    }
    void TearDown() override {
        fault::disarm();
        allocFailAt = 0;
        afterListing = nullptr;
        ::umask(oldMask_);
    }

    // Makes the skeleton directory with the named files, each holding its name.
    void makeSkeletonWith(const std::vector<std::string> &files) {
        makeDir(skel_, 0755);
        for (const auto &f : files) makeFile(skel_ + "/" + f, f);
    }
    std::string expand(const std::string &text) const {
        return wbemtest::expand(text, {{"$HOME", home_}, {"$SKEL", skel_}, {"$S", scratch_.path()}});
    }

    ScratchDir scratch_;
    wbemtest::AsPrincipal principal_;
    std::string skel_ = scratch_ / "skel";
    std::string home_ = scratch_ / "home";

private:
    mode_t oldMask_ = 0;
};

// ---- making directories -------------------------------------------------------------------

struct MkDirCase {
    const char *path;
    int result;
    std::vector<std::pair<const char *, mode_t>> modes; // afterwards
};
const MkDirCase kMkDirCases[] = {
    {"$S/dir", 0, {{"$S/dir", 0700}}},
    {"$S/file", -1, {}},
    {"$S/link", 0, {{"$S/dir", 0700}}},
    {"$S/dangling", 0, {}},
    {"$S/a/b/c", 0, {{"$S/a", 0755}, {"$S/a/b", 0750}, {"$S/a/b/c", 0750}}},
    {"$S/x//y/", 0, {{"$S/x", 0750}, {"$S/x/y", 0750}}},
    {"$S/file/below", -1, {}},
    {"/", 0, {}},
    {"", -1, {}},
};

TEST_F(CreateHomeDirTest, MkDirAndParentsMakesWhatIsMissingWithExactBits) {
    for (const auto &c : kMkDirCases) {
        SCOPED_TRACE(c.path);
        ScratchDir::removeTree(scratch_.path());
        makeDir(scratch_.path(), 0700);
        makeDir(scratch_ / "dir", 0700);
        makeDir(scratch_ / "a", 0755);
        makeFile(scratch_ / "file");
        makeLink("dir", scratch_ / "link");
        makeLink("missing", scratch_ / "dangling");
        cim_captureStart();
        std::string path = expand(c.path);
        std::vector<char> text = writable(path);
        EXPECT_EQ(mkDirAndParents(text.data(), 0750), c.result);
        EXPECT_STREQ(text.data(), path.c_str());
        for (const auto &[dir, mode] : c.modes) EXPECT_EQ(nodeOf(expand(dir)).mode, S_IFDIR | mode) << dir;
        EXPECT_EQ(captured(), Entries{});
        EXPECT_EQ(lastError(), kNoError);
    }
}

TEST_F(CreateHomeDirTest, FailedChmodAfterMkdirIsOnlyLogged) {
    std::string path = scratch_ / "new";
    std::vector<char> text = writable(path);
    fault::Scope failChmod("fchmod", 1, EPERM);
    EXPECT_EQ(mkDirAndParents(text.data(), 0750), 0);
    EXPECT_EQ(captured(), Entries{logEntry("Directory permissions could not be set for " + path + ".")});
    EXPECT_EQ(lastError(), kNoError);
    EXPECT_EQ(nodeOf(path).mode, S_IFDIR | 0700); // what mkdir left under the mask
}

TEST_F(CreateHomeDirTest, MkdirRefusedStopsAtThatDirectory) {
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
    std::string locked = scratch_ / "locked";
    makeDir(locked, 0755);
    inChildAs(As::nobody, [&] {
        const Entries refused{logEntry("Directory could not be created: " + locked + "/x."),
                              debugEntry("mkDirWithPerms", "Failed to make directory\n")};
        const LastError failed{0, "Failed to make directory", "mkDirWithPerms"};
        std::vector<char> text = writable(locked + "/x/y");
        EXPECT_EQ(mkDirAndParents(text.data(), 0750), -1);
        EXPECT_EQ(captured(), refused);
        EXPECT_EQ(lastError(), failed);
        cim_captureStart();
        Request request{locked + "/x"};
        EXPECT_EQ(create(request), -1);
        EXPECT_EQ(captured(), refused);
        EXPECT_EQ(lastError(), failed);
    });
    EXPECT_FALSE(exists(locked + "/x"));
}

// ---- copying one file ---------------------------------------------------------------------

struct CopyCase {
    std::size_t size;
    mode_t mode;
    std::size_t existing; // bytes already in the destination; 0: none there
};
constexpr CopyCase kCopyCases[] = {
    {3 * 8192 + 1, 0640, 0}, {8192, 0604, 30000}, {0, 0600, 100}, {10, 04750, 0}, {10, 02755, 50000},
};

// The copy is always a new file, without set-id bits while root owns it: a
// name already there (perhaps a hard link to a file from elsewhere) is
// never written through, and is passed over.
TEST_F(CreateHomeDirTest, CopyFileKeepsBytesAndModeButNeverWritesOverANameThere) {
    std::string src = scratch_ / "src", dst = scratch_ / "dst";
    for (const auto &c : kCopyCases) {
        SCOPED_TRACE(c.size);
        ASSERT_TRUE(writeFile(src, pattern(c.size), c.mode)) << src;
        ::unlink(dst.c_str());
        if (c.existing) makeFile(dst, std::string(c.existing, 'x'), 0666);
        cim_captureStart();
        EXPECT_EQ(copyFile(src.c_str(), dst.c_str()), 0);
        if (c.existing) {
            EXPECT_EQ(nodeOf(dst), (Node{S_IFREG | 0666, 0, 0, std::string(c.existing, 'x')}));
            EXPECT_EQ(captured(), Entries{logEntry("An error occurred writing to " + dst + ". Skipping file.")});
        } else {
            EXPECT_EQ(nodeOf(dst), (Node{S_IFREG | (c.mode & 0777), 0, 0, pattern(c.size)}));
            EXPECT_EQ(captured(), Entries{});
        }
    }
}

struct CopyFaultCase {
    const char *call;
    int nth;
    int error;
    bool everyCall;
    const char *logged; // null: nothing
    std::size_t copied; // bytes in the destination; npos: no destination
    mode_t mode;
    bool byReading = false; // the kernel cannot copy these files: read and write
};
constexpr std::size_t kSourceSize = 20000;
constexpr std::size_t kNoFile = std::string::npos;
constexpr CopyFaultCase kCopyFaults[] = {
    {"copy_file_range", 1, EINTR, false, nullptr, kSourceSize, 0640},
    {"copy_file_range", 1, EIO, false, "An error occurred writing to $S/dst. Skipping file.", 0, 0640},
    {"copy_file_range", 1, ENOSPC, true, "An error occurred writing to $S/dst. Skipping file.", 0, 0640},
    {"copy_file_range", 1, EXDEV, false, nullptr, kSourceSize, 0640},
    {"copy_file_range", 1, EOPNOTSUPP, false, nullptr, kSourceSize, 0640},
    {"write", 1, EINTR, false, nullptr, kSourceSize, 0640, true},
    {"read", 1, EINTR, false, nullptr, kSourceSize, 0640, true},
    {"write", 2, EIO, false, "An error occurred writing to $S/dst. Skipping file.", 8192, 0640, true},
    {"write", 1, ENOSPC, true, "An error occurred writing to $S/dst. Skipping file.", 0, 0640, true},
    {"read", 2, EIO, false, "An error occurred writing to $S/dst. Skipping file.", 8192, 0640, true},
    {"close", 2, EIO, false, "An error occurred writing to $S/dst. Skipping file.", kSourceSize, 0640},
    {"fstat", 1, EIO, false, "An error occurred opening $S/src. Skipping file.", kNoFile, 0},
    {"openat", 1, EACCES, false, "An error occurred opening $S/src. Skipping file.", kNoFile, 0},
    {"open", 1, EACCES, false, "An error occurred opening $S/src. Skipping file.", kNoFile, 0},
    {"openat", 2, EACCES, false, "An error occurred writing to $S/dst. Skipping file.", kNoFile, 0},
};

TEST_F(CreateHomeDirTest, CopyFileContinuesInterruptedCallsAndPassesOverFailures) {
    std::string src = scratch_ / "src", dst = scratch_ / "dst";
    makeFile(src, pattern(kSourceSize), 0640);
    for (const auto &c : kCopyFaults) {
        SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth) + " " + std::strerror(c.error));
        ::unlink(dst.c_str());
        cim_captureStart();
        fault::arm(c.call, c.nth, c.error, c.everyCall);
        if (c.byReading) fault::alsoFail("copy_file_range", EXDEV);
        EXPECT_EQ(copyFile(src.c_str(), dst.c_str()), 0);
        EXPECT_TRUE(fault::fired());
        fault::disarm();
        EXPECT_EQ(captured(), c.logged ? Entries{logEntry(expand(c.logged))} : Entries{});
        if (c.copied == kNoFile) {
            EXPECT_FALSE(exists(dst));
        } else {
            EXPECT_EQ(nodeOf(dst), (Node{S_IFREG | c.mode, 0, 0, pattern(kSourceSize).substr(0, c.copied)}));
        }
    }
}

// Whether this process may make device nodes where the tests run.
bool makeZeroDevice(const std::string &path) {
    return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
}

// A FIFO would block a reader for ever and a device can read without end;
// a link as destination would redirect the write.
TEST_F(CreateHomeDirTest, CopyFileTouchesOnlyRegularFiles) {
    std::string decoy = scratch_ / "decoy", dst = scratch_ / "dst";
    makeFile(decoy, "decoy", 0600);
    makeFile(scratch_ / "file", "data");
    ASSERT_EQ(::mkfifo((scratch_ / "fifo").c_str(), 0644), 0);
    makeSocket(scratch_ / "socket");
    makeLink(decoy, scratch_ / "link");
    bool device = makeZeroDevice(scratch_ / "zero");
    inChildAs(As::root, [&] {
        for (const char *name : {"fifo", "socket", "link", "missing", "zero"}) {
            if (!device && std::strcmp(name, "zero") == 0) continue;
            SCOPED_TRACE(name);
            std::string src = scratch_ / name;
            cim_captureStart();
            EXPECT_EQ(copyFile(src.c_str(), dst.c_str()), 0);
            EXPECT_EQ(captured(), Entries{logEntry("An error occurred opening " + src + ". Skipping file.")});
            EXPECT_FALSE(exists(dst));
        }
        cim_captureStart();
        std::string file = scratch_ / "file", link = scratch_ / "link";
        EXPECT_EQ(copyFile(file.c_str(), link.c_str()), 0);
        EXPECT_EQ(captured(), Entries{logEntry("An error occurred writing to " + link + ". Skipping file.")});
    });
    EXPECT_EQ(nodeOf(decoy), (Node{S_IFREG | 0600, 0, 0, "decoy"}));
}

// ---- creation ---------------------------------------------------------------------------------

TEST_F(CreateHomeDirTest, CreateCopiesTheSkeletonAndGivesTheTreeAway) {
    makeSkeletonWith({"local.login", "local.profile", "local.cshrc", ".login"});
    makeFile(skel_ + "/big", pattern(3 * 8192 + 17), 0640);
    makeFile(skel_ + "/empty", "", 0600);
    makeDir(skel_ + "/d", 0711);
    makeDir(skel_ + "/d/e", 0700);
    makeFile(skel_ + "/d/e/deep", "deep", 0444);
    makeLink("/etc/passwd", skel_ + "/link");
    makeLink("d", skel_ + "/dirlink");
    const Snapshot skeleton = snapshot(skel_);
    char cwdBefore[4096];
    ASSERT_TRUE(::getcwd(cwdBefore, sizeof cwdBefore));
    for (const char *suffix : {"", "/"}) {
        SCOPED_TRACE(suffix);
        std::string parent = scratch_ / (std::string("p") + (*suffix ? "slash" : "")), home = parent + "/home";
        Request request{home + suffix, skel_};
        cim_captureStart();
        EXPECT_EQ(create(request, 0700), 0);
        EXPECT_EQ(captured(), Entries{});
        EXPECT_EQ(lastError(), kNoError);
        EXPECT_EQ(snapshot(home), expectedHome(skeleton, kNobody, kNogroup, 0700));
        EXPECT_EQ(nodeOf(parent), (Node{S_IFDIR | 0755, 0, 0, {}})); // its owner may search it
    }
    EXPECT_EQ(snapshot(skel_), skeleton);
    // Nothing process-wide changed on the way.
    EXPECT_EQ(::umask(077), 077u);
    char cwdAfter[4096];
    ASSERT_TRUE(::getcwd(cwdAfter, sizeof cwdAfter));
    EXPECT_STREQ(cwdAfter, cwdBefore);
}

TEST_F(CreateHomeDirTest, SkeletonTextIsTrimmedAndMayEndInSlashes) {
    makeSkeletonWith({"f", "local.login"});
    makeDir(skel_ + "/d", 0700);
    makeFile(skel_ + "/d/g", "g");
    const Snapshot expected = expectedHome(snapshot(skel_), kNobody, kNogroup, 0750);
    int row = 0;
    for (const char *text : {" \t$SKEL\n ", "$SKEL/", "$SKEL//"}) {
        SCOPED_TRACE(text);
        std::string home = scratch_ / ("h" + std::to_string(row++));
        Request request{home, expand(text)};
        cim_captureStart();
        EXPECT_EQ(create(request), 0);
        EXPECT_EQ(captured(), Entries{});
        EXPECT_EQ(snapshot(home), expected);
        std::string trimmed = expand(text);
        trimmed.erase(trimmed.find_last_not_of(" \t\n") + 1);
        EXPECT_STREQ(request.skeleton.data(), trimmed.c_str());
    }
    // Names run together with the home's would land beside it.
    EXPECT_EQ(snapshot(scratch_.path()).size(), snapshot(skel_).size() + 3 * expected.size() + 1);
}

// Reads /etc/skel and never writes it.
TEST_F(CreateHomeDirTest, NoOrBlankSkeletonTextCopiesTheSystemSkeleton) {
    if (!exists(kDefaultSkeleton)) GTEST_SKIP() << "no " << kDefaultSkeleton;
    const Snapshot system = snapshot(kDefaultSkeleton);
    for (const char *text : {static_cast<const char *>(nullptr), " \t\n"}) {
        SCOPED_TRACE(text ? "blank" : "null");
        ScratchDir::removeTree(home_);
        Request request{home_, text ? text : ""};
        request.noSkeleton = !text;
        cim_captureStart();
        EXPECT_EQ(create(request), 0);
        EXPECT_EQ(captured(), Entries{});
        Snapshot home = snapshot(home_), expected = expectedHome(system, kNobody, kNogroup, 0750);
        // Owners and modes of system files are the system's business; names
        // and bytes are what must match.
        ASSERT_EQ(home.size(), expected.size());
        for (auto h = home.begin(), e = expected.begin(); h != home.end(); ++h, ++e) {
            EXPECT_EQ(h->first, e->first);
            EXPECT_EQ(h->second.data, e->second.data) << h->first;
        }
    }
}

TEST_F(CreateHomeDirTest, MissingInitFilesArePassedOver) {
    makeSkeletonWith({"local.login", "local.cshrc"});
    Request request{home_, skel_};
    EXPECT_EQ(create(request), 0);
    EXPECT_EQ(captured(), Entries{});
    EXPECT_EQ(snapshot(home_), expectedHome(snapshot(skel_), kNobody, kNogroup, 0750));
    EXPECT_FALSE(exists(home_ + "/.profile"));
}

// A missing skeleton stops the creation, and says so, before the home is
// given away; a skeleton that is no directory has nothing to copy.
TEST_F(CreateHomeDirTest, SkeletonThatIsNoDirectoryCopiesNothing) {
    makeSkeletonWith({"f"});
    makeFile(scratch_ / "file");
    makeLink(skel_, scratch_ / "link");
    const LastError missing{0, "Skeleton directory not found", "copyDirBranch"};
    const std::tuple<const char *, int, LastError> rows[] = {
        {"none", -1, missing}, {"file", 0, kNoError}, {"link", 0, kNoError}};
    for (const auto &[name, result, error] : rows) {
        SCOPED_TRACE(name);
        std::string home = scratch_ / (std::string("h-") + name);
        Request request{home, scratch_ / name};
        cim_captureStart();
        EXPECT_EQ(create(request), result);
        EXPECT_EQ(captured(), Entries{});
        EXPECT_EQ(lastError(), error);
        Node given{S_IFDIR | 0750, kNobody, kNogroup, {}}, kept{S_IFDIR | 0700, 0, 0, {}};
        EXPECT_EQ(snapshot(home), (Snapshot{{".", result == 0 ? given : kept}}));
    }
}

// A link that a user planted on the way to the skeleton leads nowhere: the
// creation stops with the reading error, and says so.
TEST_F(CreateHomeDirTest, SkeletonBehindAUsersLinkIsNotCopied) {
    makeSkeletonWith({"f"});
    std::string userDir = scratch_ / "user";
    makeDirOwnedBy(userDir, 0755, kNobody);
    makeLink(scratch_.path(), userDir + "/up");
    ASSERT_EQ(::lchown((userDir + "/up").c_str(), kNobody, kNogroup), 0);
    Request request{home_, userDir + "/up/skel"};
    EXPECT_EQ(create(request), -1);
    EXPECT_EQ(captured(), Entries{logEntry("Error reading " + userDir + "/up/skel")});
    EXPECT_EQ(lastError(),
              (LastError{0, "Error reading skeleton directory (path written to log file)", "copyDirBranch"}));
    EXPECT_EQ(snapshot(home_), (Snapshot{{".", {S_IFDIR | 0700, 0, 0, {}}}}));
}

// Without the refusal the copy would walk into the directories it makes
// until the disk is full.
TEST_F(CreateHomeDirTest, DestinationInsideTheSkeletonIsRefused) {
    makeSkeletonWith({"f"});
    makeDir(skel_ + "/d", 0755);
    makeLink(skel_, scratch_ / "alias");
    const Snapshot skeleton = snapshot(skel_);
    for (const char *home : {"$SKEL/home", "$SKEL/d/home", "$S/alias/home"}) {
        SCOPED_TRACE(home);
        std::string path = expand(home);
        Request request{path, skel_};
        cim_captureStart();
        EXPECT_EQ(create(request), -1);
        EXPECT_EQ(captured(), Entries{logEntry("Destination " + path + " lies inside the skeleton directory")});
        EXPECT_EQ(lastError(), (LastError{0, "Destination lies inside the skeleton directory (path written to log file)",
                                          "copyDirBranch"}));
        EXPECT_EQ(snapshot(path), (Snapshot{{".", {S_IFDIR | 0700, 0, 0, {}}}}));
        ::rmdir(path.c_str());
        EXPECT_EQ(snapshot(skel_), skeleton);
    }
}

TEST_F(CreateHomeDirTest, SpecialFilesInTheSkeletonArePassedOverWithoutBlocking) {
    makeSkeletonWith({"f"});
    ASSERT_EQ(::mkfifo((skel_ + "/fifo").c_str(), 0644), 0);
    makeSocket(skel_ + "/socket");
    std::vector<std::string> special{"fifo", "socket"};
    if (makeZeroDevice(skel_ + "/zero")) special.push_back("zero");
    inChildAs(As::root, [&] {
        Request request{home_, skel_};
        EXPECT_EQ(create(request), 0);
        Entries logged = captured(), expected;
        for (const auto &name : special)
            expected.push_back(logEntry("An error occurred opening " + skel_ + "/" + name + ". Skipping file."));
        auto byMessage = [](const Entry &a, const Entry &b) { return a.message < b.message; };
        std::sort(logged.begin(), logged.end(), byMessage);
        EXPECT_EQ(logged, expected);
        EXPECT_EQ(snapshot(home_), (Snapshot{{".", {S_IFDIR | 0750, kNobody, kNogroup, {}}},
                                         {"f", {S_IFREG | 0644, kNobody, kNogroup, "f"}}}));
    });
}

// A drop directory of root's, sticky and open to all, is no template that
// root keeps: anyone may have linked a root-only file into it, or into a
// directory of root's below it.
TEST_F(CreateHomeDirTest, HardLinksInASharedTemplateArePassedOver) {
    std::string secret = scratch_ / "secret";
    makeFile(secret, "secret", 0600);
    makeSkeletonWith({"f"});
    ASSERT_EQ(::chmod(skel_.c_str(), 01777), 0);
    makeDir(skel_ + "/sub", 0755);
    for (const char *name : {"/stolen", "/sub/stolen"})
        ASSERT_EQ(::link(secret.c_str(), (skel_ + name).c_str()), 0);
    Request request{home_, skel_};
    EXPECT_EQ(create(request), 0);
    EXPECT_EQ(captured(), (Entries{logEntry("An error occurred opening " + skel_ + "/stolen. Skipping file."),
                                   logEntry("An error occurred opening " + skel_ + "/sub/stolen. Skipping file.")}));
    EXPECT_EQ(snapshot(home_), (Snapshot{{".", {S_IFDIR | 0750, kNobody, kNogroup, {}}},
                                     {"f", {S_IFREG | 0644, kNobody, kNogroup, "f"}},
                                     {"sub", {S_IFDIR | 0755, kNobody, kNogroup, {}}}}));
}

// Whether the thread `tid` of this process sleeps in an openat call; a
// thread woken there reads as running, never as waiting.
bool waitsInOpen(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return in >> number && number == SYS_openat;
}

// In a template that a user keeps, what takes a listed file's place before
// the copy opens it is examined without being opened, so no device's open
// handler runs: a FIFO's waiting writer is never released (opening it for
// reading would release it), and a device is passed over the same way. The
// test makes the swap the template's keeper could make.
TEST_F(CreateHomeDirTest, SpecialFileSwappedInAfterTheListingIsNeverOpened) {
    makeSkeletonWith({"f", "g", "h"});
    ASSERT_EQ(::chown(skel_.c_str(), kNobody, kNogroup), 0);
    std::string fifo = scratch_ / "fifo", device = scratch_ / "null";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    UniqueFd pinned(::open(fifo.c_str(), O_PATH | O_CLOEXEC)); // to let the writer go, wherever the FIFO is
    ASSERT_TRUE(pinned);
    bool haveDevice = ::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    std::atomic<pid_t> writerTid{0};
    std::atomic<bool> released{false};
    std::thread writer([&] {
        writerTid = ::gettid();
        UniqueFd end(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
        released = true;
    });
    while (!writerTid || !waitsInOpen(writerTid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    struct stat skel;
    ASSERT_EQ(::stat(skel_.c_str(), &skel), 0);
    bool swapped = false;
    afterListing = [&](int fd) {
        struct stat listed;
        if (swapped || ::fstat(fd, &listed) != 0 || listed.st_ino != skel.st_ino) return;
        swapped = true;
        EXPECT_EQ(::rename(fifo.c_str(), (skel_ + "/f").c_str()), 0);
        if (haveDevice) {
            EXPECT_EQ(::rename(device.c_str(), (skel_ + "/g").c_str()), 0);
        }
    };
    Request request{home_, skel_};
    EXPECT_EQ(create(request), 0);
    afterListing = nullptr;
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(!released && waitsInOpen(writerTid)) << "the FIFO was opened for reading";
    UniqueFd reader(::open(("/proc/self/fd/" + std::to_string(pinned.get())).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    writer.join();
    Entries expected{logEntry("An error occurred opening " + skel_ + "/f. Skipping file.")};
    if (haveDevice) expected.push_back(logEntry("An error occurred opening " + skel_ + "/g. Skipping file."));
    Entries logged = captured();
    std::sort(logged.begin(), logged.end(), [](const Entry &a, const Entry &b) { return a.message < b.message; });
    EXPECT_EQ(logged, expected);
    Snapshot home = snapshot(home_);
    EXPECT_EQ(home.count("f"), 0u);
    EXPECT_EQ(home.count("g"), haveDevice ? 0u : 1u);
    EXPECT_EQ(home["h"], (Node{S_IFREG | 0644, kNobody, kNogroup, "h"}));
}

// A template file of holes and a little data makes a copy of holes and the
// same data, whichever road the bytes take: no more blocks than the file.
TEST_F(CreateHomeDirTest, HolesInATemplateFileStayHoles) {
    constexpr off_t kSize = 16 << 20, kSecond = 4 << 20;
    const std::string data(4096, 'd');
    makeSkeletonWith({});
    std::string sparse = skel_ + "/sparse";
    {
        UniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), kSecond), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);
    }
    struct stat source;
    ASSERT_EQ(::stat(sparse.c_str(), &source), 0);
    if (source.st_blocks * 512 >= kSize) GTEST_SKIP() << "the scratch file system keeps no holes";
    for (bool byReading : {false, true}) {
        SCOPED_TRACE(byReading ? "read and written" : "copied by the kernel");
        std::string home = scratch_ / (byReading ? "h1" : "h0");
        Request request{home, skel_};
        if (byReading) {
            fault::arm("copy_file_range", 1, EXDEV);
            fault::alsoFail("copy_file_range", EXDEV);
        }
        EXPECT_EQ(create(request), 0);
        fault::disarm();
        struct stat copy;
        ASSERT_EQ(::stat((home + "/sparse").c_str(), &copy), 0);
        EXPECT_EQ(copy.st_size, kSize);
        EXPECT_LE(copy.st_blocks, source.st_blocks);
        UniqueFd fd(::open((home + "/sparse").c_str(), O_RDONLY | O_CLOEXEC));
        std::string got(data.size(), '\0');
        for (off_t at : {off_t{0}, kSecond}) {
            ASSERT_EQ(::pread(fd.get(), got.data(), got.size(), at), static_cast<ssize_t>(got.size()));
            EXPECT_EQ(got, data) << "at " << at;
        }
        ASSERT_EQ(::pread(fd.get(), got.data(), got.size(), kSecond + 8192), static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, std::string(got.size(), '\0'));
    }
}

TEST_F(CreateHomeDirTest, FailedFileCopiesArePassedOver) {
    makeSkeletonWith({"a", "local.login"});
    makeDir(skel_ + "/d", 0700);
    Request request{home_, skel_};
    fault::arm("copy_file_range", 1, EIO, true);
    EXPECT_EQ(create(request), 0);
    fault::disarm();
    Entries logged = captured();
    std::sort(logged.begin(), logged.end(), [](const Entry &a, const Entry &b) { return a.message < b.message; });
    EXPECT_EQ(logged, (Entries{logEntry("An error occurred writing to " + home_ + "/a. Skipping file."),
                               logEntry("An error occurred writing to " + home_ + "/local.login. Skipping file.")}));
    EXPECT_EQ(snapshot(home_), (Snapshot{{".", {S_IFDIR | 0750, kNobody, kNogroup, {}}},
                                     {"a", {S_IFREG | 0644, kNobody, kNogroup, {}}},
                                     {".login", {S_IFREG | 0644, kNobody, kNogroup, {}}},
                                     {"d", {S_IFDIR | 0700, kNobody, kNogroup, {}}}}));
}

TEST_F(CreateHomeDirTest, UnreadableSkeletonDirectoryStopsTheCopy) {
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
    makeSkeletonWith({"f"});
    makeDir(skel_ + "/locked", 0700);
    makeFile(skel_ + "/locked/secret");
    std::string homes = scratch_ / "homes";
    makeDir(homes, 0755);
    ASSERT_EQ(::chown(homes.c_str(), kNobody, kNogroup), 0);
    inChildAs(As::nobody, [&] {
        Request request{homes + "/home", skel_};
        EXPECT_EQ(create(request), -1);
        EXPECT_EQ(captured(), Entries{logEntry("Error reading " + skel_ + "/locked")});
        EXPECT_EQ(lastError(),
                  (LastError{0, "Error reading skeleton directory (path written to log file)", "copyDirBranch"}));
    });
}

// A root-kept template whose directory's status cannot be read: the copy
// cannot judge what lies below it, so it stops and says where, rather than
// passing its files over as if the template were someone else's.
TEST_F(CreateHomeDirTest, DirectoryWhoseStatusCannotBeReadStopsTheCopy) {
    makeSkeletonWith({"f"});
    makeDir(skel_ + "/sub", 0755);
    makeFile(skel_ + "/sub/secret", "secret", 0600);
    struct stat sub;
    ASSERT_EQ(::stat((skel_ + "/sub").c_str(), &sub), 0);
    Request request{home_, skel_};
    fault::armForObject("fstat", sub.st_dev, sub.st_ino, 1, EIO);
    EXPECT_EQ(create(request), -1);
    EXPECT_TRUE(fault::fired());
    fault::disarm();
    EXPECT_EQ(captured(), Entries{logEntry("Error reading " + skel_ + "/sub")});
    EXPECT_EQ(lastError(), (LastError{0, "Error reading skeleton directory (path written to log file)", "copyDirBranch"}));
}

// A file of a template that only root may change is opened at once; one of
// a template that anyone else may change, by the pinned road and its reopen
// (an open of the pinned descriptor), whoever keeps it. Opens are counted
// beyond those of a creation from an empty template.
TEST_F(CreateHomeDirTest, OnlyARootKeptTemplateIsOpenedWithoutThePin) {
    auto opensOf = [](Request &request) {
        fault::count();
        EXPECT_EQ(create(request), 0);
        int opens = fault::calls("open");
        fault::disarm();
        return opens;
    };
    makeDir(skel_, 0755);
    Request empty{scratch_ / "empty", skel_};
    const int base = opensOf(empty);
    struct KeptCase {
        const char *label;
        uid_t owner;
        mode_t mode;
        int reopens;
    };
    const KeptCase cases[] = {
        {"root's, closed to others", 0, 0755, 0},
        {"a user's", kNobody, 0755, 3},
        {"root's, group-writable", 0, 0775, 3},
    };
    int row = 0;
    for (const KeptCase &c : cases) {
        SCOPED_TRACE(c.label);
        std::string skel = scratch_ / ("skel" + std::to_string(row));
        makeDir(skel, 0755);
        for (const char *f : {"a", "b", "c"}) makeFile(skel + "/" + f, f);
        ASSERT_EQ(::chown(skel.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(skel.c_str(), c.mode), 0);
        Request request{scratch_ / ("h" + std::to_string(row++)), skel};
        EXPECT_EQ(opensOf(request) - base, c.reopens);
        EXPECT_EQ(snapshot(request.path.data()).size(), 4u);
    }
}

// A default ACL of owner rwx, group r-x, others nothing, in the form the
// kernel stores it (version 2; tag, permissions, id per entry).
void setDefaultAcl(const std::string &dir) {
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    struct {
        std::uint32_t version = 2;
        Entry entries[3] = {{0x01, 7, ~0u}, {0x04, 5, ~0u}, {0x20, 0, ~0u}};
    } acl;
    ASSERT_EQ(::setxattr(dir.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0), 0) << std::strerror(errno);
}

// Where the umask cuts nothing from an object's mode, the making gives it
// exactly and no change follows; where it cuts a bit, or a default ACL
// decides instead of the umask, the mode is set after. Every mode is exact.
TEST_F(CreateHomeDirTest, ModesAreSetAfterTheMakingOnlyWhereSomethingCutThem) {
    struct CutCase {
        const char *label;
        mode_t umask;
        bool defaultAcl;
        int changes; // mode changes of the copy's objects
    };
    const CutCase cases[] = {
        {"umask 002", 002, false, 0},  // nothing cut
        {"umask 022", 022, false, 2},  // g+w file, g+w directory
        {"umask 077", 077, false, 4},  // all four
        {"a default ACL", 022, true, 4},
    };
    makeDir(skel_, 0755);
    makeFile(skel_ + "/plain", "p", 0644);
    makeFile(skel_ + "/shared", "s", 0664);
    makeDir(skel_ + "/d", 0755);
    makeDir(skel_ + "/team", 0775);
    std::string emptySkel = scratch_ / "empty";
    makeDir(emptySkel, 0755);
    int row = 0;
    for (const CutCase &c : cases) {
        SCOPED_TRACE(c.label);
        std::string parent = scratch_ / ("p" + std::to_string(row++));
        makeDir(parent, 0755);
        if (c.defaultAcl) setDefaultAcl(parent);
        ::umask(c.umask);
        auto changesFor = [&](const std::string &skel, const std::string &home) {
            Request request{home, skel};
            fault::count();
            EXPECT_EQ(create(request), 0);
            int n = fault::calls("fchmod");
            fault::disarm();
            return n;
        };
        int base = changesFor(emptySkel, parent + "/e");
        EXPECT_EQ(changesFor(skel_, parent + "/h") - base, c.changes);
        Snapshot home = snapshot(parent + "/h");
        EXPECT_EQ(home["plain"].mode, S_IFREG | 0644);
        EXPECT_EQ(home["shared"].mode, S_IFREG | 0664);
        EXPECT_EQ(home["d"].mode, S_IFDIR | 0755);
        EXPECT_EQ(home["team"].mode, S_IFDIR | 0775);
    }
}

struct RefusedPathCase {
    const char *path; // null: no path
    const char *debug;
};
constexpr RefusedPathCase kRefusedPaths[] = {
    {nullptr, "pathName is NULL"},
    {"", "pathName is NULL"},
    {"$S/dir", "Directory path already exists"},
    {"$S/file", "Directory path already exists"},
    {"$S/file/home", "Directory path already exists"},
};

TEST_F(CreateHomeDirTest, RefusedPathsChangeNothing) {
    makeSkeletonWith({"local.login"});
    makeDir(scratch_ / "dir", 0700);
    makeFile(scratch_ / "file");
    const Snapshot before = snapshot(scratch_.path());
    for (const auto &c : kRefusedPaths) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        Request request{c.path ? expand(c.path) : "", skel_};
        HomeDirInfo info = request.info(0700);
        if (!c.path) info.pathName = nullptr;
        cim_captureStart();
        EXPECT_EQ(performCreateHomeDir(info), -1);
        EXPECT_EQ(captured(), Entries{debugEntry("performCreateHomeDir", std::string(c.debug) + "\n")});
        EXPECT_EQ(lastError(), (LastError{1, c.debug, "performCreateHomeDir"}));
        EXPECT_EQ(snapshot(scratch_.path()), before);
    }
}

struct StepFailureCase {
    const char *call; // "new[]": the n-th buffer allocation
    int nth;
    int error;
    const char *function;
    int code;
    const char *text;
    std::vector<const char *> present; // in the home afterwards
    bool givenAway = false;            // the ownership walk was done
};
// The buffers are the group lookup's, made before the copy, then the copy's
// three destination paths; the mode changes the three copies' (the made
// home has its mode from mkdir already) and the home's final one. A lookup that fails is reported where
// the ownership walk would start, after the copy and the renames.
const StepFailureCase kStepFailures[] = {
    {"new[]", 2, 0, "copyDirObj", 3, "Out of memory", {}},
    {"renameat", 1, EBUSY, "performCreateHomeDir", 0, "Failed to rename .login",
     {"local.login", "local.profile", "local.cshrc"}},
    {"renameat", 2, EXDEV, "performCreateHomeDir", 0, "Failed to rename .profile",
     {".login", "local.profile", "local.cshrc"}},
    {"renameat", 3, EIO, "performCreateHomeDir", 0, "Failed to rename .cshrc", {".login", ".profile", "local.cshrc"}},
    {"new[]", 1, 0, "chownDirBranch", 3, "Out of memory", {".login", ".profile", ".cshrc"}},
    {"fchmod", 4, EPERM, "performCreateHomeDir", 0, "Failed to set permissions on new directory",
     {".login", ".profile", ".cshrc"}, true},
};

// The home stays as far as the creation got, root's and closed with 0700
// until the ownership walk is done, and all below it root's too (what the
// copy gave away is taken back); its final mode comes last.
TEST_F(CreateHomeDirTest, FailingStepsReportTheirRowAndStopThere) {
    makeSkeletonWith({"local.login", "local.profile", "local.cshrc"});
    int row = 0;
    for (const auto &c : kStepFailures) {
        SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
        std::string home = scratch_ / ("h" + std::to_string(row++));
        Request request{home, skel_};
        cim_captureStart();
        if (std::strcmp(c.call, "new[]") == 0) {
            allocSeen = 0;
            allocFailAt = c.nth;
        } else {
            fault::arm(c.call, c.nth, c.error);
        }
        EXPECT_EQ(create(request, 0700), -1);
        allocFailAt = 0;
        fault::disarm();
        EXPECT_EQ(captured(), Entries{debugEntry(c.function, std::string(c.text) + "\n")});
        EXPECT_EQ(lastError(), (LastError{c.code, c.text, c.function}));
        Snapshot tree = snapshot(home);
        EXPECT_EQ(tree["."], (Node{S_IFDIR | 0700, c.givenAway ? kNobody : 0, c.givenAway ? kNogroup : 0, {}}));
        std::set<std::string> names;
        for (const auto &[path, node] : tree) {
            if (path == ".") continue;
            names.insert(path);
            EXPECT_EQ(node.uid, c.givenAway ? kNobody : 0) << path;
        }
        EXPECT_EQ(names, std::set<std::string>(c.present.begin(), c.present.end()));
    }
}

// ---- ownership ------------------------------------------------------------------------------

constexpr gid_t kUnchanged = 4321; // the group the home is made with below

struct GroupCase {
    const char *group;
    gid_t gid;
};
constexpr GroupCase kGroupCases[] = {
    {"nogroup", kNogroup}, {"65534", kNogroup}, {"7x", kUnchanged},
    {"no-such-group", kUnchanged}, {"99999", kUnchanged}, {"", kUnchanged},
};

TEST_F(CreateHomeDirTest, GroupIsFoundByNameOrByDecimalNumberOnly) {
    ASSERT_EQ(::getgrgid(kUnchanged), nullptr) << "the test needs an unused group id";
    makeSkeletonWith({});
    // Made in a set-group-ID directory, the home starts with that directory's
    // group, so a group left unchanged differs from group 0.
    std::string homes = scratch_ / "homes";
    makeDir(homes, 0755);
    ASSERT_EQ(::chown(homes.c_str(), 0, kUnchanged), 0);
    ASSERT_EQ(::chmod(homes.c_str(), 02755), 0);
    int row = 0;
    for (const auto &c : kGroupCases) {
        SCOPED_TRACE(c.group);
        std::string home = homes + "/h" + std::to_string(row++);
        Request request{home, skel_};
        request.group = c.group;
        cim_captureStart();
        EXPECT_EQ(create(request), 0);
        Entries logged;
        if (c.gid == kUnchanged) logged.push_back(logEntry(std::string("Group ID not found: ") + c.group));
        EXPECT_EQ(captured(), logged);
        Node n = nodeOf(home);
        EXPECT_EQ(n.uid, kNobody);
        EXPECT_EQ(n.gid, c.gid);
    }
}

// A group file of this child's own, bind-mounted over the system's.
void useGroupFile(const std::string &path, const std::string &extra) {
    std::ofstream(path) << readFile("/etc/group") << extra;
    if (::mount(path.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) ::_exit(kSkipExit);
}

TEST_F(CreateHomeDirTest, GroupNamedByDigitsAndLargeGroupAreFoundByName) {
    makeSkeletonWith({});
    std::string members;
    for (int i = 0; i < 400; ++i) members += (i ? ",member" : "member") + std::to_string(i);
    const std::string big = "biggroup:x:4343:" + members + "\n";
    ASSERT_GT(static_cast<long>(big.size()), ::sysconf(_SC_GETGR_R_SIZE_MAX));
    inChildAs(
        As::root,
        [&] {
            // Group id 100 exists too, so the name "100" is also a number.
            useGroupFile(scratch_ / "group", "100:x:4242:\nhundred:x:100:\n" + big);
            const std::pair<const char *, gid_t> rows[] = {{"100", 4242}, {"biggroup", 4343}, {"4343", 4343}};
            for (const auto &[group, gid] : rows) {
                SCOPED_TRACE(group);
                Request request{scratch_ / group, skel_};
                request.group = group;
                cim_captureStart();
                EXPECT_EQ(create(request), 0);
                EXPECT_EQ(captured(), Entries{});
                EXPECT_EQ(nodeOf(scratch_ / group).gid, gid);
            }
        },
        true);
}

// The outside world a hostile home points into: a file, a directory with a
// file, all root's.
void makeOutside(const std::string &outside) {
    makeDir(outside, 0755);
    makeFile(outside + "/target", "target", 0600);
    makeDir(outside + "/dir", 0700);
    makeFile(outside + "/dir/inner", "inner", 0600);
}

// A copy that gave away every object it made leaves only the home to give;
// one whose give failed once, or whose group is unknown, is followed by the
// ownership walk (an examination of each object), which gives what is left.
TEST_F(CreateHomeDirTest, OwnershipWalkRunsOnlyWhereTheCopyLeftSomethingToGive) {
    struct WalkCase {
        const char *label;
        const char *failCall;
        const char *group;
        bool walks;
        gid_t gid;
    };
    const WalkCase cases[] = {
        {"every give done", nullptr, "nogroup", false, kNogroup},
        {"a give failed", "fchown", "nogroup", true, kNogroup},
        {"no such group", nullptr, "nosuchgroup", true, 0},
    };
    constexpr int kFiles = 20;
    makeDir(skel_, 0755);
    makeDir(skel_ + "/d", 0755);
    for (int i = 0; i < kFiles; ++i) makeFile(skel_ + "/d/f" + std::to_string(i), "f");
    int row = 0;
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.label);
        Request request{scratch_ / ("h" + std::to_string(row++)), skel_};
        request.group = c.group;
        if (c.failCall) fault::arm(c.failCall, 1, EPERM);
        else fault::count();
        EXPECT_EQ(create(request), 0);
        int examined = fault::calls("fstatat");
        fault::disarm();
        EXPECT_EQ(examined >= kFiles, c.walks) << examined << " examinations";
        for (const auto &[path, node] : snapshot(request.path.data()))
            EXPECT_EQ(std::pair(node.uid, node.gid), std::pair(kNobody, c.gid)) << path;
    }
}

TEST_F(CreateHomeDirTest, LinksInTheHomeChangeThemselvesOnly) {
    makeSkeletonWith({});
    std::string outside = scratch_ / "outside";
    makeOutside(outside);
    const Snapshot before = snapshot(outside);
    Request request{home_, skel_};
    EXPECT_EQ(createPlanting(request,
                             [&] {
                                 makeFile(home_ + "/f");
                                 makeDir(home_ + "/sub", 0700);
                                 makeFile(home_ + "/sub/g");
                                 makeLink(outside + "/target", home_ + "/link");
                                 makeLink(outside + "/dir", home_ + "/dirlink");
                             }),
              0);
    EXPECT_EQ(captured(), Entries{});
    for (const char *name : {"", "/f", "/sub", "/sub/g", "/link", "/dirlink"}) {
        Node n = nodeOf(home_ + name);
        EXPECT_EQ(std::pair(n.uid, n.gid), std::pair(kNobody, kNogroup)) << name;
    }
    EXPECT_EQ(snapshot(outside), before);
}

TEST_F(CreateHomeDirTest, HardLinkToAnOutsideFileStopsTheWalk) {
    makeSkeletonWith({});
    std::string outside = scratch_ / "outside";
    makeOutside(outside);
    const Snapshot before = snapshot(outside);
    Request request{home_, skel_};
    EXPECT_EQ(createPlanting(request,
                             [&] { ASSERT_EQ(::link((outside + "/target").c_str(), (home_ + "/hard").c_str()), 0); }),
              -1);
    EXPECT_EQ(captured(), (Entries{logEntry("Can't chown: " + home_ + "/hard - Invalid file or directory?"),
                                   logEntry("Can't chown the directory: " + home_)}));
    EXPECT_EQ(lastError(), kChownError);
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_EQ(nodeOf(home_).uid, 0u);
}

// Contents go first: a failure part way leaves the home itself root's, so
// its user could not have changed the tree while the walk was inside it.
// The copy gives the file away, then fails to give the directory, and so
// does the walk after it.
TEST_F(CreateHomeDirTest, ChownFailurePartWayLeavesTheHomeLast) {
    makeDir(skel_, 0755);
    makeDir(skel_ + "/sub", 0755);
    makeFile(skel_ + "/sub/f");
    Request request{home_, skel_};
    fault::Scope failDirectory("fchown", 2, EPERM, true);
    EXPECT_EQ(create(request), -1);
    EXPECT_EQ(captured(), Entries{logEntry("Can't chown the directory: " + home_)});
    EXPECT_EQ(lastError(), kChownError);
    EXPECT_EQ(nodeOf(home_ + "/sub/f").uid, kNobody);
    EXPECT_EQ(nodeOf(home_ + "/sub").uid, 0u);
    EXPECT_EQ(nodeOf(home_).uid, 0u);
}

// Each thread's walks carry their context in its own slots: creations from
// different skeletons at once each get their own skeleton.
TEST_F(CreateHomeDirTest, CreationsOnSeveralThreadsKeepTheirOwnContext) {
    constexpr int kThreads = 4;
    std::vector<Snapshot> expected;
    for (int t = 0; t < kThreads; ++t) {
        std::string skel = scratch_ / ("skel" + std::to_string(t));
        makeDir(skel, 0755);
        makeDir(skel + "/d" + std::to_string(t), 0700);
        for (int f = 0; f < 20; ++f) makeFile(skel + "/d" + std::to_string(t) + "/f" + std::to_string(f), skel);
        expected.push_back(expectedHome(snapshot(skel), kNobody, kNogroup, 0750));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &expected] {
            for (int i = 0; i < 10; ++i) {
                std::string home = scratch_ / ("h" + std::to_string(t) + "-" + std::to_string(i));
                Request request{home, scratch_ / ("skel" + std::to_string(t))};
                EXPECT_EQ(create(request), 0);
                EXPECT_EQ(snapshot(home), expected[t]) << home;
            }
        });
    }
    for (auto &thread : threads) thread.join();
}

// Counted without listing a directory, so that it can run inside a listing.
int descriptorsInUse() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) >= 0;
    return n;
}

// Deeper than the walks keep directories open: shallow levels are closed on
// the way down and re-opened on the way back up, for files listed after the
// directory and for each directory given away as the walk leaves it.
TEST_F(CreateHomeDirTest, DeepTreeIsCopiedAndGivenAwayWithBoundedDescriptors) {
    makeDir(skel_, 0755);
    std::string dir = skel_;
    for (int level = 0; level < 60; ++level) {
        dir += "/d";
        makeDir(dir, level % 2 ? 0750 : 0700);
        makeFile(dir + "/f", std::to_string(level)); // listed after d, so copied on the way back
    }
    const int before = descriptorsInUse();
    int most = before;
    afterListing = [&most](int) { most = std::max(most, descriptorsInUse()); };
    Request request{home_, skel_};
    EXPECT_EQ(create(request), 0);
    afterListing = nullptr;
    EXPECT_EQ(captured(), Entries{});
    EXPECT_EQ(snapshot(home_), expectedHome(snapshot(skel_), kNobody, kNogroup, 0750));
    EXPECT_GT(most, before);
    EXPECT_LE(most - before, 40); // two chains of at most 16, and the files in hand
}

// ---- walks under attack --------------------------------------------------------------------

// Keeps swapping each directory in `dirs` for a link to `decoy` and back
// until stopped; a directory not there yet is passed over.
class Swapper {
public:
    Swapper(std::vector<std::string> dirs, std::string decoy)
        : dirs_(std::move(dirs)), decoy_(std::move(decoy)), thread_([this] { run(); }) {}
    ~Swapper() {
        stop_ = true;
        thread_.join();
    }
    int swaps() const { return swaps_; }

private:
    void run() {
        while (!stop_) {
            for (const auto &dir : dirs_) {
                std::string away = dir + ".away";
                if (::rename(dir.c_str(), away.c_str()) != 0) continue;
                if (::symlink(decoy_.c_str(), dir.c_str()) == 0) {
                    ++swaps_;
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    ::unlink(dir.c_str());
                }
                ::rename(away.c_str(), dir.c_str());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    std::vector<std::string> dirs_;
    std::string decoy_;
    std::atomic<bool> stop_{false};
    std::atomic<int> swaps_{0};
    std::thread thread_;
};

bool holdsDecoy(const Snapshot &tree) {
    return std::any_of(tree.begin(), tree.end(), [](const auto &e) { return e.second.data == "decoy"; });
}

// Swaps `dir` for a link to `decoy` right after the listing of the
// directory that holds it has been read, once; `swapped` tells it happened.
void swapAfterListing(const std::string &dir, const std::string &decoy, bool &swapped) {
    swapped = false;
    afterListing = [dir, decoy, &swapped](int fd) {
        std::string parent = dir.substr(0, dir.rfind('/'));
        struct stat listed, st;
        if (swapped || ::fstat(fd, &listed) != 0 || ::stat(parent.c_str(), &st) != 0 || listed.st_ino != st.st_ino)
            return;
        swapped = true;
        EXPECT_EQ(::rename(dir.c_str(), (dir + ".away").c_str()), 0);
        EXPECT_EQ(::symlink(decoy.c_str(), dir.c_str()), 0);
    };
}

TEST_F(CreateHomeDirTest, DirectorySwappedAfterItsListingIsNotEntered) {
    makeSkeletonWith({"f"});
    makeDir(skel_ + "/sub", 0755);
    makeFile(skel_ + "/sub/g", "skel");
    std::string decoy = scratch_ / "decoy";
    makeDir(decoy, 0700);
    makeFile(decoy + "/secret", "decoy", 0600);
    const Snapshot before = snapshot(decoy);
    for (bool copying : {true, false}) {
        SCOPED_TRACE(copying ? "copy" : "ownership");
        std::string home = scratch_ / (copying ? "h0" : "h1");
        bool swapped;
        swapAfterListing(copying ? skel_ + "/sub" : home + "/sub", decoy, swapped);
        Request request{home, skel_};
        // The walk runs only after a give of the copy's that failed.
        if (!copying) fault::arm("fchown", 1, EPERM);
        EXPECT_EQ(create(request), 0);
        fault::disarm();
        afterListing = nullptr;
        EXPECT_TRUE(swapped);
        EXPECT_FALSE(holdsDecoy(snapshot(home)));
        EXPECT_EQ(snapshot(decoy), before);
        if (copying) {
            ASSERT_EQ(::unlink((skel_ + "/sub").c_str()), 0);
            ASSERT_EQ(::rename((skel_ + "/sub.away").c_str(), (skel_ + "/sub").c_str()), 0);
        }
    }
}

// The many files beside the swapped directory keep the walks busy between
// reading a listing and entering the directory, the window a swap needs.
TEST_F(CreateHomeDirTest, DirectoriesSwappedForLinksNeverLeadOutOfTheTree) {
    makeDir(skel_, 0755);
    for (int i = 0; i < 200; ++i) makeFile(skel_ + "/g" + std::to_string(i), "skel");
    makeDir(skel_ + "/sub", 0755);
    for (int i = 0; i < 10; ++i) makeFile(skel_ + "/sub/f" + std::to_string(i), "skel");
    std::string decoy = scratch_ / "decoy";
    makeDir(decoy, 0700);
    for (int i = 0; i < 10; ++i) makeFile(decoy + "/f" + std::to_string(i), "decoy", 0600);
    const Snapshot before = snapshot(decoy);
    int swaps = 0;
    // A loaded machine may give the swapper no turn in the usual runs.
    for (int i = 0; i < 20 || (swaps == 0 && i < 400); ++i) {
        std::string home = scratch_ / ("h" + std::to_string(i));
        Request request{home, skel_};
        {
            Swapper swapper({skel_ + "/sub", home + "/sub"}, decoy);
            (void)create(request);
            swaps += swapper.swaps();
        }
        EXPECT_FALSE(holdsDecoy(snapshot(home))) << home;
    }
    EXPECT_GT(swaps, 0);
    EXPECT_EQ(snapshot(decoy), before);
}

// Records every descriptor that appears without close-on-exec while a
// walk runs; the relocation's child would inherit it.
class InheritableFdWatch {
public:
    InheritableFdWatch() {
        for (int fd = 0; fd < kRange; ++fd) {
            int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0 && !(flags & FD_CLOEXEC)) before_.insert(fd);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~InheritableFdWatch() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const std::set<int> &inheritable() const { return found_; }
    int seen() const { return seen_; }

private:
    void run() {
        while (!stop_) {
            for (int fd = 3; fd < kRange; ++fd) {
                int flags = ::fcntl(fd, F_GETFD);
                if (flags < 0 || before_.count(fd)) continue;
                ++seen_;
                if (!(flags & FD_CLOEXEC)) found_.insert(fd);
            }
        }
    }

    static constexpr int kRange = 256;
    std::set<int> before_, found_;
    std::atomic<bool> stop_{false};
    int seen_ = 0;
    std::thread thread_;
};

TEST_F(CreateHomeDirTest, WalkDescriptorsAreCloseOnExec) {
    makeDir(skel_, 0755);
    for (int d = 0; d < 3; ++d) {
        std::string dir = skel_ + "/d" + std::to_string(d);
        makeDir(dir, 0755);
        for (int f = 0; f < 60; ++f) makeFile(dir + "/f" + std::to_string(f), pattern(100));
    }
    InheritableFdWatch watch;
    for (int i = 0; i < 5; ++i) {
        Request request{scratch_ / ("h" + std::to_string(i)), skel_};
        EXPECT_EQ(create(request), 0);
    }
    watch.stop();
    EXPECT_GT(watch.seen(), 0);
    EXPECT_EQ(watch.inheritable(), std::set<int>{});
}

} // namespace
