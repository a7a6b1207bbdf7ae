// MadeDirTest.cpp: the one way a directory is made at a descriptor: what it
// answers for each kind of object already at the name, the exact mode past
// the umask, and a directory swapped in between the making and the opening.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "faultInject.h"
#include "madeDir.h"
#include "testSupport.h"

namespace {

using wbemtest::ScratchDir;

// What place() puts at the name "d" before makeDirAt is called. groupWritable and othersDirectory
// are real directories that differ from directory only in mode or owner, so they show where
// takeKeptDirectory is stricter than takeDirectory.
enum class There { nothing, directory, groupWritable, othersDirectory, file, linkToDirectory };

struct ThereCase {
    const char *label;
    There there;
    IfThere ifThere;
    MadeDir want;
    int wantErrno; // for MadeDir::failed
};

// The same object can get different answers: another user's directory is taken under takeDirectory
// but fails with EEXIST under takeKeptDirectory. A link to a directory fails under all three, and
// a failed row's errno is EEXIST whatever stands at the name.
constexpr ThereCase kThereCases[] = {
    {"nothing, refused", There::nothing, IfThere::refuse, MadeDir::made, 0},
    {"nothing, taken", There::nothing, IfThere::takeDirectory, MadeDir::made, 0},
    {"a directory, refused", There::directory, IfThere::refuse, MadeDir::failed, EEXIST},
    {"a directory, taken", There::directory, IfThere::takeDirectory, MadeDir::taken, 0},
    {"a file, refused", There::file, IfThere::refuse, MadeDir::failed, EEXIST},
    {"a file, taken", There::file, IfThere::takeDirectory, MadeDir::failed, EEXIST},
    {"a link to a directory, refused", There::linkToDirectory, IfThere::refuse, MadeDir::failed, EEXIST},
    {"a link to a directory, taken", There::linkToDirectory, IfThere::takeDirectory, MadeDir::failed, EEXIST},
    {"a kept directory, taken if kept", There::directory, IfThere::takeKeptDirectory, MadeDir::taken, 0},
    {"a group-writable directory, taken if kept", There::groupWritable, IfThere::takeKeptDirectory, MadeDir::failed,
     EEXIST},
    {"another user's directory, taken if kept", There::othersDirectory, IfThere::takeKeptDirectory, MadeDir::failed,
     EEXIST},
    {"another user's directory, taken", There::othersDirectory, IfThere::takeDirectory, MadeDir::taken, 0},
    {"a link to a directory, taken if kept", There::linkToDirectory, IfThere::takeKeptDirectory, MadeDir::failed,
     EEXIST},
};

// Returns void because the ASSERT macros leave the function they stand in with a bare return.
void place(const ScratchDir &scratch, There there) {
    std::string at = scratch / "d";
    switch (there) {
    case There::nothing: break;
    case There::directory: ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); break;
    case There::groupWritable:
        ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
        // mkdir's mode passes through the umask: under 022, a requested 0775 would become 0755 and
        // the group could not write. chmod is not masked.
        ASSERT_EQ(::chmod(at.c_str(), 0775), 0);
        break;
    case There::othersDirectory:
        ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
        break;
    // A failed open gives -1, and close(-1) fails too, so the one assertion covers both calls.
    case There::file: ASSERT_EQ(::close(::open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0); break;
    case There::linkToDirectory:
        ASSERT_EQ(::mkdir((scratch / "elsewhere").c_str(), 0755), 0);
        // The link's text is relative, so it resolves beside the link, to the directory just made.
        ASSERT_EQ(::symlink("elsewhere", at.c_str()), 0);
        break;
    }
}

TEST(MakeDirAt, AnswersForWhatIsAtTheName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user's";
    for (const ThereCase &c : kThereCases) {
        SCOPED_TRACE(c.label);
        // A new scratch directory for each row, so that what one row leaves at "d" cannot decide
        // the next.
        ScratchDir scratch;
        place(scratch, c.there);
        UniqueFd parent(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        UniqueFd dir;
        errno = 0;
        MadeDir got = makeDirAt(parent.get(), "d", 0700, c.ifThere, dir);
        // Saved at once, since the calls made by the checks below may change errno.
        int err = errno;
        EXPECT_EQ(got, c.want);
        if (c.want == MadeDir::failed) {
            EXPECT_EQ(err, c.wantErrno);
            EXPECT_FALSE(dir);
            continue;
        }
        // The descriptor is the directory at the name, never a link's target.
        struct stat opened, atName;
        ASSERT_TRUE(dir);
        ASSERT_EQ(::fstat(dir.get(), &opened), 0);
        // lstat, not stat: stat would follow a link at the name, and a descriptor opened on the
        // link's target would then compare equal.
        ASSERT_EQ(::lstat((scratch / "d").c_str(), &atName), 0);
        EXPECT_EQ(opened.st_ino, atName.st_ino);
    }
}

TEST(MakeDirAt, SetsTheModeTheUmaskWouldCut) {
    ScratchDir scratch;
    UniqueFd parent(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Under this mask a plain mkdir would cut the permission bits 0755 to 0700, so the mode
    // expected below has to be set after the making.
    mode_t old = ::umask(077);
    UniqueFd dir;
    MadeDir got = makeDirAt(parent.get(), "d", 04755, IfThere::refuse, dir);
    ::umask(old);
    // The umask belongs to the whole process, so it is put back before the first check that could
    // end the test.
    EXPECT_EQ(got, MadeDir::made);
    struct stat st;
    ASSERT_EQ(::lstat((scratch / "d").c_str(), &st), 0);
    // 07777 drops the file type but keeps the set-user-ID bit, so 04755 is compared whole.
    EXPECT_EQ(st.st_mode & 07777, 04755u);
}

// A directory of root's that holds something, put at the name right after
// the making: not the one made, so not taken, whichever answer was asked.
TEST(MakeDirAt, DirectorySwappedInIsNotTaken) {
    for (IfThere ifThere : {IfThere::refuse, IfThere::takeDirectory}) {
        ScratchDir scratch;
        UniqueFd parent(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string at = scratch / "d";
        // Armed once the parent is open, so the change runs at makeDirAt's own openat. "d" must
        // exist by then, or the rename fails.
        fault::armChange("openat", 1, [&] {
            // The directory that was made lives on under another name, so its replacement cannot
            // have the same inode number.
            ASSERT_EQ(::rename(at.c_str(), (scratch / "away").c_str()), 0);
            ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((at + "/planted").c_str(), 0755), 0);
        });
        UniqueFd dir;
        MadeDir got = makeDirAt(parent.get(), "d", 0700, ifThere, dir);
        // Shows that the swap took place, so the answer below is about the replacement.
        EXPECT_TRUE(fault::fired());
        fault::disarm();
        EXPECT_EQ(got, MadeDir::unconfirmed);
        EXPECT_FALSE(dir);
    }
}

} // namespace
