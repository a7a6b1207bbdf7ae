// madeDir.cpp: the one way a directory is made at a descriptor, and the
// reports of a directory that could not be made as asked.
#include "madeDir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "report.h"
#include "treeWalk.h"

namespace {

constexpr FailureRow kMkdirFailed = {
    .debug = "Failed to make directory\n", .code = ProviderError::fileSystem, .message = "Failed to make directory",
    .function = "mkDirWithPerms", .logDetail = "Directory could not be created: %s.", .logFirst = true};

constexpr const char kChmodAfterMkdirDetail[] = "Directory permissions could not be set for %s.";

// Whether the directory open as fd is empty.
bool isEmptyDir(int fd) noexcept {
    alignas(struct dirent64) char listing[512];
    ssize_t n = ::getdents64(fd, listing, sizeof listing);
    if (n < 0) return false;
    for (ssize_t at = 0; at < n;) {
        auto *d = reinterpret_cast<const struct dirent64 *>(listing + at);
        at += d->d_reclen;
        if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) return false;
    }
    return true;
}

// Opens the directory `name` of dirFd that this process has just made:
// a directory of the effective user, empty, and still the object at that
// name; `st` receives its status.
bool openMadeDir(int dirFd, const char *name, UniqueFd &made, struct stat &st) noexcept {
    made.reset(::openat(dirFd, name, walk::kDirOpenFlags));
    struct stat atName;
    if (!made || ::fstat(made.get(), &st) != 0 || ::fstatat(dirFd, name, &atName, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && walk::sameObject(st, atName) && isEmptyDir(made.get()))
        return true;
    made.reset();
    errno = EEXIST;
    return false;
}

// Opens a directory found at the name as `ifThere` allows; never through a
// link.
bool openTaken(int dirFd, const char *name, IfThere ifThere, UniqueFd &dir) noexcept {
    dir.reset(::openat(dirFd, name, walk::kDirOpenFlags));
    if (!dir || ifThere == IfThere::takeDirectory) return bool(dir);
    struct stat st;
    if (::fstat(dir.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    dir.reset();
    return false;
}

} // namespace

namespace {

// The umask may have cut bits from the mode asked for; where the status
// shows it did not, there is nothing to set.
MadeDir setMadeMode(int fd, mode_t mode, struct stat &st) noexcept {
    if ((st.st_mode & 07777) == mode) return MadeDir::made;
    if (::fchmod(fd, mode) != 0) return MadeDir::modeNotSet;
    st.st_mode = (st.st_mode & S_IFMT) | mode;
    return MadeDir::made;
}

} // namespace

MadeDir makeDirAt(int dirFd, const char *name, mode_t mode, IfThere ifThere, UniqueFd &dir) noexcept {
    mode &= 07777;
    bool made = ::mkdirat(dirFd, name, mode) == 0;
    struct stat st;
    if (made && openMadeDir(dirFd, name, dir, st)) return setMadeMode(dir.get(), mode, st);
    if (!made && (errno != EEXIST || ifThere == IfThere::refuse)) return MadeDir::failed;
    if (made && ifThere != IfThere::takeKeptDirectory) return MadeDir::unconfirmed;
    if (openTaken(dirFd, name, ifThere, dir)) return MadeDir::taken;
    if (made) return MadeDir::unconfirmed;
    errno = EEXIST; // a link or another object, never a directory to take
    return MadeDir::failed;
}

MadeDir makeDirInClosedHome(int dirFd, const char *name, mode_t mode, UniqueFd &dir, struct stat &st,
                            bool &known) noexcept {
    mode &= 07777;
    known = false;
    if (::mkdirat(dirFd, name, mode) != 0) {
        if (errno != EEXIST) return MadeDir::failed;
        if (openTaken(dirFd, name, IfThere::takeDirectory, dir)) return MadeDir::taken;
        errno = EEXIST; // a link or another object, never a directory to take
        return MadeDir::failed;
    }
    dir.reset(::openat(dirFd, name, walk::kDirOpenFlags));
    if (!dir || ::fstat(dir.get(), &st) != 0) {
        dir.reset();
        return MadeDir::unconfirmed;
    }
    known = true;
    return setMadeMode(dir.get(), mode, st);
}

void reportDirNotMade(const char *path) noexcept { reportFailure(kMkdirFailed, path); }

void logModeNotSet(const char *path) noexcept { logStandardError(kChmodAfterMkdirDetail, path); }
