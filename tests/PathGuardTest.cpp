// PathGuardTest.cpp: the resolution of a request's path, the guard on it and
// the making of missing parents, on real directories owned by root and by
// another user, with links that a user planted and links that root made.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faultInject.h"
#include "forkedChild.h"
#include "pathGuard.h"
#include "testSupport.h"

namespace {

using wbemtest::ScratchDir;

constexpr uid_t kNobody = 65534;

bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

class PathGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make objects of other owners";
        // The scratch directory is root's and closed, so links root makes in
        // it may be followed.
        ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
        dir("real");
        dir("real/sub");
        dir("userdir", 0755, kNobody);
        dir("groupwritable", 0775);
        ASSERT_EQ(::chmod(path("groupwritable").c_str(), 0775), 0);
        ASSERT_EQ(::close(::open(path("file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0);
        link("real", "rootlink");
        link(path("real"), "absrootlink");
        link("../../real", "real/sub/uplink");
        link("real", "userlink", kNobody);
        link(path("real"), "userdir/rootlink");
        link(path("real"), "groupwritable/rootlink");
        link("loop2", "loop1");
        link("loop1", "loop2");
        link("/etc", "etclink");
    }

    std::string path(const std::string &rel) const { return scratch_ / rel; }
    void dir(const std::string &rel, mode_t mode = 0755, uid_t owner = 0) {
        ASSERT_EQ(::mkdir(path(rel).c_str(), mode), 0) << rel;
        ASSERT_EQ(::chown(path(rel).c_str(), owner, owner), 0) << rel;
    }
    void link(const std::string &target, const std::string &rel, uid_t owner = 0) {
        ASSERT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0) << rel;
        ASSERT_EQ(::lchown(path(rel).c_str(), owner, owner), 0) << rel;
    }

    ScratchDir scratch_;
};

struct ResolveCase {
    const char *rel; // below the scratch directory
    guard::Outcome outcome;
    const char *dirText; // the directory reached, below the scratch directory ("" for itself)
    const char *rest;    // the components not reached, joined by '/'
};

using guard::Outcome;
const ResolveCase kResolveCases[] = {
    {"real/x", Outcome::reached, "/real", "x"},
    {"rootlink/x", Outcome::reached, "/real", "x"},        // root's link in a closed root directory
    {"absrootlink/sub/x", Outcome::reached, "/real/sub", "x"},
    {"real/sub/uplink/x", Outcome::reached, "/real", "x"}, // ".." of a link target, by text
    {"rootlink", Outcome::reached, "", "rootlink"},        // the last component is never followed
    {"userlink/x", Outcome::unsafe, "", "userlink/x"},     // a link a user owns
    {"userdir/rootlink/x", Outcome::unsafe, "/userdir", "rootlink/x"},          // in a user's directory
    {"groupwritable/rootlink/x", Outcome::unsafe, "/groupwritable", "rootlink/x"}, // where others may write
    {"loop1/x", Outcome::unsafe, "", "loop1/x"},
    {"missing/deeper/x", Outcome::missing, "", "missing/deeper/x"},
    {"file/x", Outcome::notDir, "", "file/x"},
    {"real/./sub/../sub//x/", Outcome::reached, "/real/sub", "x"},
};

std::string joinedRest(const guard::Resolved &r) {
    std::string out;
    for (const std::string &part : r.rest) out += (out.empty() ? "" : "/") + part;
    return out;
}

TEST_F(PathGuardTest, FollowsOnlyLinksThatRootMadeWhereOnlyRootMayWrite) {
    for (const ResolveCase &c : kResolveCases) {
        SCOPED_TRACE(c.rel);
        guard::Resolved r;
        EXPECT_EQ(guard::resolve(path(c.rel).c_str(), r), c.outcome);
        EXPECT_EQ(r.dirText, scratch_.path() + c.dirText);
        EXPECT_EQ(joinedRest(r), c.rest);
        struct stat byText, byFd;
        ASSERT_EQ(::stat(r.dirText.c_str(), &byText), 0);
        ASSERT_EQ(::fstat(r.dir.get(), &byFd), 0);
        EXPECT_TRUE(byText.st_dev == byFd.st_dev && byText.st_ino == byFd.st_ino);
    }
}

TEST_F(PathGuardTest, RootAndRelativeTexts) {
    guard::Resolved r;
    EXPECT_EQ(guard::resolve("/", r), Outcome::reached);
    EXPECT_EQ(r.dirText, "/");
    EXPECT_STREQ(r.name(), ".");
    EXPECT_EQ(r.text(), "/");
    ASSERT_EQ(::chdir(path("real").c_str()), 0);
    EXPECT_EQ(guard::resolve("sub/../../rootlink/y", r), Outcome::reached);
    EXPECT_EQ(::chdir("/"), 0);
    EXPECT_EQ(r.text(), path("real/y"));
}

TEST_F(PathGuardTest, RefusesProtectedObjectsAndPathsItCannotResolveSafely) {
    const guard::ProtectedIds ids;
    struct Case {
        std::string text;
        bool refused;
    };
    const Case cases[] = {
        {"/etc", true},
        {path("real/../../../../etc/"), true}, // by text
        {path("etclink"), true},               // a link to a protected directory
        {path("userlink/x"), true},            // cannot be resolved safely
        {path("groupwritable/rootlink/x"), true},
        {path("rootlink/x"), false},
        {path("missing/x"), false},
        {path("real"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        guard::Resolved r;
        Outcome outcome;
        EXPECT_EQ(guard::refuses(c.text.c_str(), r, outcome, ids), c.refused);
    }
}

void noteModeNotSet(const char *) {}

TEST_F(PathGuardTest, MakesMissingParentsWithExactModesFromTheirParents) {
    mode_t old = ::umask(077);
    guard::Resolved r;
    ASSERT_EQ(guard::resolve(path("rootlink/a/b/home").c_str(), r), Outcome::missing);
    std::string failed;
    EXPECT_EQ(guard::makeMissingParents(r, 0755, noteModeNotSet, failed), 0);
    ::umask(old);
    EXPECT_EQ(r.dirText, path("real/a/b"));
    EXPECT_EQ(r.text(), path("real/a/b/home"));
    for (const char *made : {"real/a", "real/a/b"}) {
        struct stat st;
        ASSERT_EQ(::lstat(path(made).c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode, S_IFDIR | 0755) << made;
    }
    EXPECT_FALSE(exists(path("real/a/b/home")));
}

// The user swaps the directory just made for a link of theirs before it is
// opened: the making stops there and nothing is made through the link.
TEST_F(PathGuardTest, DirectorySwappedRightAfterItsMakingIsNotTaken) {
    for (bool toLink : {true, false}) {
        SCOPED_TRACE(toLink ? "a link" : "a directory of the user's");
        ASSERT_EQ(::chmod(path("userdir").c_str(), 0755), 0);
        guard::Resolved r;
        std::string home = path("userdir/a/b/home");
        ASSERT_EQ(guard::resolve(home.c_str(), r), Outcome::missing);
        fault::armChange("openat", 1, [&] {
            ASSERT_EQ(::rename(path("userdir/a").c_str(), path("userdir/away").c_str()), 0);
            if (toLink) link(path("real"), "userdir/a");
            else dir("userdir/a", 0755, kNobody);
        });
        std::string failed;
        EXPECT_EQ(guard::makeMissingParents(r, 0755, noteModeNotSet, failed), -1);
        EXPECT_TRUE(fault::fired());
        fault::disarm();
        EXPECT_EQ(failed, path("userdir/a"));
        EXPECT_FALSE(exists(path("real/b")));
        EXPECT_FALSE(exists(path("userdir/a/b")));
        ScratchDir::removeTree(path("userdir/a"));
        ScratchDir::removeTree(path("userdir/away"));
    }
}

} // namespace
