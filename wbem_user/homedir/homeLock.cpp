// homeLock.cpp: the lock directory, the lock file whose bytes stand for
// what is locked, and the bounded wait for a lock another request holds.
#include "homeLock.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace homelock {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr long kLongestPauseMs = 16;

// The lock module's own looks go through statx, so that they leave the
// counts of the walks' fstat and fstatat calls as they were.
bool statOf(int dirFd, const char *name, int flags, struct statx &st) noexcept {
    return ::statx(dirFd, name, flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO, &st) == 0;
}

// The lock directory, made on first use and taken only when it is a
// directory of root's that no one else may enter: then no one else can
// make, remove or open the lock file, so none can hold a lock.
UniqueFd openLockDir() {
    // Once it is made, reached in one call that follows no link.
    struct open_how how {};
    how.flags = kDirFlags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    UniqueFd dir(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, kLockDirPath, &how, sizeof how)));
    if (!dir) {
        UniqueFd parent(::open(kLockDirParent, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!parent) return UniqueFd();
        dir.reset(::openat(parent.get(), kLockDirName, kDirFlags));
        // Not makeDirAt: the lock directory is every request's, never one
        // request's own, so whoever made it, it is taken only as checked below.
        if (!dir && errno == ENOENT && (::mkdirat(parent.get(), kLockDirName, 0700) == 0 || errno == EEXIST))
            dir.reset(::openat(parent.get(), kLockDirName, kDirFlags));
    }
    struct statx st;
    if (!dir || !statOf(dir.get(), "", AT_EMPTY_PATH, st) || !S_ISDIR(st.stx_mode) || st.stx_uid != 0 ||
        (st.stx_mode & 077) != 0)
        return UniqueFd();
    return dir;
}

// A lock is one byte of the lock file, at an offset folded from what it
// locks: entries in the lower half of the offsets, objects in the upper,
// so that the two kinds never share a lock. Two entries (or two objects)
// that fold alike only share one.
constexpr std::uint64_t kHalf = std::uint64_t{1} << 61;

std::uint64_t fold(std::uint64_t h, const void *data, std::size_t n) noexcept {
    const auto *byte = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ byte[i]) * 1099511628211ULL;
    return h;
}

constexpr std::uint64_t kFoldStart = 14695981039346656037ULL;

off_t entryLockAt(const struct stat &dir, const char *name) noexcept {
    const std::uint64_t ids[] = {dir.st_dev, dir.st_ino};
    std::uint64_t h = fold(fold(kFoldStart, ids, sizeof ids), name, strlen(name));
    return static_cast<off_t>(h % kHalf);
}

off_t objectLockAt(const struct statx &st) noexcept {
    const std::uint64_t ids[] = {st.stx_dev_major, st.stx_dev_minor, st.stx_ino};
    return static_cast<off_t>(kHalf + fold(kFoldStart, ids, sizeof ids) % kHalf);
}

// One pause of the wait, longer each time up to a bound; false once the
// wait has used its limit. A pause cut short counts whole, so that a
// host's signals cannot stretch the wait.
bool pause(long &waitedMs, int &pauses) noexcept {
    if (waitedMs >= kWaitLimitMs) return false;
    long ms = std::min(1L << std::min(pauses, 4), kLongestPauseMs);
    ++pauses;
    struct timespec ts{0, ms * 1000000L};
    (void)::nanosleep(&ts, nullptr);
    waitedMs += ms;
    return true;
}

// Takes the byte at `at` of the lock file open as fd, waiting while
// another request holds it. The lock belongs to this open of the file,
// so a request on another thread of this process waits as one in another
// process does.
bool lockOne(int fd, off_t at, long &waitedMs) noexcept {
    int pauses = 0;
    for (;;) {
        struct flock byte {};
        byte.l_type = F_WRLCK;
        byte.l_whence = SEEK_SET;
        byte.l_start = at;
        byte.l_len = 1;
        if (::fcntl(fd, F_OFD_SETLK, &byte) == 0) return true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
        if (!pause(waitedMs, pauses)) return false;
    }
}

} // namespace

bool Held::takeAll(std::vector<off_t> bytes, long &waitedMs) {
    std::sort(bytes.begin(), bytes.end());
    bytes.erase(std::unique(bytes.begin(), bytes.end()), bytes.end());
    for (off_t at : bytes)
        if (!lockOne(file_.get(), at, waitedMs)) return false;
    return true;
}

bool Held::take(std::initializer_list<Entry> entries) noexcept {
    if (::geteuid() != 0) return true;
    try {
        UniqueFd dir = openLockDir();
        if (!dir) return false;
        // Never removed: a lock ends with the open that holds it, so the
        // file at the name is always the one every request locks.
        file_.reset(::openat(dir.get(), kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file_) return false;
        std::vector<off_t> bytes;
        for (const Entry &e : entries) bytes.push_back(entryLockAt(*e.dirStat, e.name));
        long waitedMs = 0;
        if (!takeAll(std::move(bytes), waitedMs)) {
            release();
            return false;
        }
        // What stands at the entries now that no other request may change
        // them: each object is locked under its own identity as well.
        bytes.clear();
        for (const Entry &e : entries) {
            struct statx st;
            if (statOf(e.dirFd, e.name, AT_SYMLINK_NOFOLLOW, st)) bytes.push_back(objectLockAt(st));
        }
        if (takeAll(std::move(bytes), waitedMs)) return true;
    } catch (...) {
    }
    release();
    return false;
}

void Held::release() noexcept { file_.reset(); }

} // namespace homelock
