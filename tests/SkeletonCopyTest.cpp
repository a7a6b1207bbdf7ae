// SkeletonCopyTest.cpp: what the copy of a template reports of itself, so
// that the object manager counts from the request's own walk: what it made
// (files, directories, bytes), and each object it did not take as it was,
// with the errno that explains it. The log entries beside the reports are
// CreateHomeDirTest's to check.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "faultInject.h"
#include "homeDir.h"
#include "resources.h"
#include "testSupport.h"
#include "tree.h"

namespace {

using namespace wbemtest;

using Reports = std::vector<ObjectEntry>;

ObjectEntry one(CIMObjectOutcome outcome, mode_t type, const std::string &path, int err = 0) {
    return {outcome, type, path, err, 1, 0};
}

class SkeletonCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldMask_ = ::umask(022);
        cim_captureStart();
        makeDir(skel_, 0755);
    }
    void TearDown() override {
        fault::disarm();
        ::umask(oldMask_);
    }

    // Creates the home from the template as the provider's create does.
    int create() {
        std::vector<char> path = writable(home_), skel = writable(skel_);
        std::string host = "localhost", user = "nobody", uid = "65534", group = "nogroup";
        return performCreateHomeDir(
            {host.data(), path.data(), user.data(), uid.data(), group.data(), skel.data(), 0, 0, 0, 0750});
    }

    // The reports of one copy: the objects it skipped, by path, then the two
    // of what it made, which come last.
    static Reports sortedReports() {
        Reports r = reportedObjects();
        std::stable_sort(r.begin(), r.end(), [](const ObjectEntry &a, const ObjectEntry &b) {
            return a.outcome != CIM_OBJECTS_MADE && (b.outcome == CIM_OBJECTS_MADE || a.path < b.path);
        });
        return r;
    }

    ScratchDir scratch_;
    AsPrincipal principal_;
    std::string skel_ = scratch_ / "skel";
    std::string home_ = scratch_ / "home";

private:
    mode_t oldMask_ = 0;
};

TEST_F(SkeletonCopyTest, ReportsWhatItMadeAndEachObjectItDidNotTakeAsItWas) {
    makeFile(skel_ + "/local.login", "login\n");
    makeFile(skel_ + "/suid", "#!/bin/sh\n", 04755);
    ASSERT_EQ(::chmod((skel_ + "/suid").c_str(), 04755), 0);
    makeDir(skel_ + "/d", 0700);
    makeFile(skel_ + "/d/g", std::string(5000, 'g'));
    makeLink("/etc/shadow", skel_ + "/link");
    makeLink("d", skel_ + "/d/up");
    ASSERT_EQ(::mkfifo((skel_ + "/fifo").c_str(), 0644), 0);
    makeSocket(skel_ + "/socket");
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(sortedReports(), (Reports{
                                   one(CIM_OBJECT_PASSED_OVER, S_IFLNK, skel_ + "/d/up"),
                                   one(CIM_OBJECT_PASSED_OVER, S_IFIFO, skel_ + "/fifo"),
                                   one(CIM_OBJECT_PASSED_OVER, S_IFLNK, skel_ + "/link"),
                                   one(CIM_OBJECT_PASSED_OVER, S_IFSOCK, skel_ + "/socket"),
                                   one(CIM_OBJECT_SET_ID_DROPPED, S_IFREG, skel_ + "/suid"),
                                   madeEntry(S_IFREG, 3, 6 + 10 + 5000),
                                   madeEntry(S_IFDIR, 1),
                               }));
}

// A template nobody keeps is copied only as far as its keeper could read it:
// what it could not is not read, for want of the right (EACCES).
TEST_F(SkeletonCopyTest, ReportsWhatTheTemplatesKeeperCouldNotRead) {
    ASSERT_EQ(::chown(skel_.c_str(), kNobody, kNobody), 0);
    makeFile(skel_ + "/plain", "plain\n");
    ASSERT_EQ(::chown((skel_ + "/plain").c_str(), kNobody, kNobody), 0);
    makeFile(skel_ + "/secret", "root's\n", 0600);
    makeDir(skel_ + "/locked", 0700);
    makeFile(skel_ + "/locked/inside");
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(sortedReports(), (Reports{
                                   one(CIM_OBJECT_NOT_READ, S_IFDIR, skel_ + "/locked", EACCES),
                                   one(CIM_OBJECT_NOT_READ, S_IFREG, skel_ + "/secret", EACCES),
                                   madeEntry(S_IFREG, 1, 6),
                                   madeEntry(S_IFDIR, 0),
                               }));
}

// A file that could not be read or written is reported with the errno of the
// call that failed; one made but cut short counts among what was made, with
// the bytes it holds. The calls are numbered as in CreateHomeDirTest's copy
// faults.
struct FaultCase {
    const char *call;
    int nth;
    int error;
    bool byReading; // the kernel cannot copy these files: read and write
    CIMObjectOutcome outcome;
    bool source;             // the report names the source, else the copy
    long long bytes = -1;    // what the copy holds: -1 none was made
};
constexpr std::size_t kSourceSize = 20000;
constexpr FaultCase kFaults[] = {
    {"copy_file_range", 1, EIO, false, CIM_OBJECT_NOT_WRITTEN, false, 0},
    {"copy_file_range", 1, ENOSPC, false, CIM_OBJECT_NOT_WRITTEN, false, 0},
    {"write", 2, ENOSPC, true, CIM_OBJECT_NOT_WRITTEN, false, 8192},
    {"read", 2, EIO, true, CIM_OBJECT_NOT_WRITTEN, false, 8192},
    {"close", 2, EIO, false, CIM_OBJECT_NOT_WRITTEN, false, kSourceSize},
    {"openat", 2, EDQUOT, false, CIM_OBJECT_NOT_WRITTEN, false},
    {"fstat", 1, EIO, false, CIM_OBJECT_NOT_READ, true},
    {"openat", 1, EACCES, false, CIM_OBJECT_NOT_READ, true},
    {"open", 1, EPERM, false, CIM_OBJECT_NOT_READ, true},
};

TEST_F(SkeletonCopyTest, ReportsEachFileNotReadOrNotWrittenWithItsErrno) {
    const std::string src = scratch_ / "src", dst = scratch_ / "dst";
    makeFile(src, std::string(kSourceSize, 's'));
    for (const FaultCase &c : kFaults) {
        SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth) + " " + std::strerror(c.error));
        ::unlink(dst.c_str());
        cim_captureStart();
        fault::arm(c.call, c.nth, c.error);
        if (c.byReading) fault::alsoFail("copy_file_range", EXDEV);
        EXPECT_EQ(copyFile(src.c_str(), dst.c_str()), 0);
        EXPECT_TRUE(fault::fired());
        fault::disarm();
        EXPECT_EQ(reportedObjects(), Reports{one(c.outcome, S_IFREG, c.source ? src : dst, c.error)});
        struct stat st;
        EXPECT_EQ(::lstat(dst.c_str(), &st) == 0 ? st.st_size : -1, c.bytes);
    }
}

// What was made before a write failed counts, a file cut short included;
// a copy that stops part way reports what it had made by then.
TEST_F(SkeletonCopyTest, CountsWhatWasMadeWhenFilesFailOrTheCopyStops) {
    makeFile(skel_ + "/a", "aaaa");
    makeFile(skel_ + "/b", "bbbbbbbb");
    makeDir(skel_ + "/d", 0755);
    fault::arm("copy_file_range", 1, ENOSPC, true);
    ASSERT_EQ(create(), 0);
    fault::disarm();
    EXPECT_EQ(sortedReports(), (Reports{
                                   one(CIM_OBJECT_NOT_WRITTEN, S_IFREG, home_ + "/a", ENOSPC),
                                   one(CIM_OBJECT_NOT_WRITTEN, S_IFREG, home_ + "/b", ENOSPC),
                                   madeEntry(S_IFREG, 2, 0),
                                   madeEntry(S_IFDIR, 1),
                               }));

    // The home is the first directory made, the template's own the second.
    ScratchDir::removeTree(home_);
    cim_captureStart();
    fault::arm("mkdirat", 2, EIO);
    EXPECT_EQ(create(), -1);
    fault::disarm();
    Reports made = reportedObjects();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1], madeEntry(S_IFDIR, 0));
    EXPECT_EQ(made[0].outcome, CIM_OBJECTS_MADE);
    EXPECT_EQ(made[0].type, mode_t{S_IFREG});
    EXPECT_LE(made[0].count, 2u); // the files listed before the directory
}

} // namespace
