// homeLock.cpp: the lock directory, the lock files named after what they
// lock, and the bounded wait for a lock another request holds.
#include "homeLock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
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

bool sameFile(const struct statx &a, const struct statx &b) noexcept {
    return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor && a.stx_ino == b.stx_ino;
}

// The lock directory, made on first use and taken only when it is a
// directory of root's that no one else may enter: then no one else can
// make, remove or open a lock file, so none can hold a lock.
UniqueFd openLockDir() {
    UniqueFd parent(::open(kLockDirParent, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent) return UniqueFd();
    UniqueFd dir(::openat(parent.get(), kLockDirName, kDirFlags));
    // Not makeDirAt: the lock directory is every request's, never one
    // request's own, so whoever made it, it is taken only as checked below.
    if (!dir && errno == ENOENT && (::mkdirat(parent.get(), kLockDirName, 0700) == 0 || errno == EEXIST))
        dir.reset(::openat(parent.get(), kLockDirName, kDirFlags));
    struct statx st;
    if (!dir || !statOf(dir.get(), "", AT_EMPTY_PATH, st) || !S_ISDIR(st.stx_mode) || st.stx_uid != 0 ||
        (st.stx_mode & 077) != 0)
        return UniqueFd();
    return dir;
}

// A name of up to 255 bytes folded into the 64 bits a file name has room
// for; two names that fold alike only share a lock.
std::uint64_t fold(const char *name) noexcept {
    std::uint64_t h = 14695981039346656037ULL;
    for (; *name; ++name) h = (h ^ static_cast<unsigned char>(*name)) * 1099511628211ULL;
    return h;
}

std::string entryLockName(const struct stat &dir, const char *name) {
    char text[80];
    std::snprintf(text, sizeof text, "e-%llx-%llx-%016llx", static_cast<unsigned long long>(dir.st_dev),
                  static_cast<unsigned long long>(dir.st_ino), static_cast<unsigned long long>(fold(name)));
    return text;
}

std::string objectLockName(const struct statx &st) {
    char text[80];
    std::snprintf(text, sizeof text, "o-%x-%x-%llx", st.stx_dev_major, st.stx_dev_minor,
                  static_cast<unsigned long long>(st.stx_ino));
    return text;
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

enum class Named { yes, no, unknown };

// Whether the open lock file is still the one at its name: a holder
// removes the file before it lets go, and a file so removed locks nothing.
Named stillNamed(int dir, const char *name, int fd) noexcept {
    struct statx open, atName;
    if (!statOf(fd, "", AT_EMPTY_PATH, open)) return Named::unknown;
    if (!statOf(dir, name, AT_SYMLINK_NOFOLLOW, atName)) return errno == ENOENT ? Named::no : Named::unknown;
    return sameFile(open, atName) ? Named::yes : Named::no;
}

// Takes the lock file `name`, waiting while another request holds it.
bool lockOne(int dir, const std::string &name, long &waitedMs, UniqueFd &out) {
    int pauses = 0;
    UniqueFd fd;
    for (;;) {
        if (!fd) fd.reset(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return false;
        bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno != EWOULDBLOCK && errno != EINTR) return false;
        Named named = stillNamed(dir, name.c_str(), fd.get());
        if (named == Named::unknown) return false;
        if (locked && named == Named::yes) {
            out = std::move(fd);
            return true;
        }
        // Held by another, or let go and removed: the file now at the name
        // is the one to wait on.
        if (named == Named::no) fd.reset();
        if (!pause(waitedMs, pauses)) return false;
    }
}

} // namespace

bool Held::takeAll(std::vector<std::string> names, long &waitedMs) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string &name : names) {
        UniqueFd fd;
        if (!lockOne(dir_.get(), name, waitedMs, fd)) return false;
        locks_.push_back({name, std::move(fd)});
    }
    return true;
}

bool Held::take(std::initializer_list<Entry> entries) noexcept {
    if (::geteuid() != 0) return true;
    try {
        dir_ = openLockDir();
        if (!dir_) return false;
        std::vector<std::string> names;
        for (const Entry &e : entries) names.push_back(entryLockName(*e.dirStat, e.name));
        long waitedMs = 0;
        if (!takeAll(std::move(names), waitedMs)) {
            release();
            return false;
        }
        // What stands at the entries now that no other request may change
        // them: each object is locked under its own identity as well.
        names.clear();
        for (const Entry &e : entries) {
            struct statx st;
            if (statOf(e.dirFd, e.name, AT_SYMLINK_NOFOLLOW, st)) names.push_back(objectLockName(st));
        }
        if (takeAll(std::move(names), waitedMs)) return true;
    } catch (...) {
    }
    release();
    return false;
}

void Held::release() noexcept {
    // Removed while still held, so that a request waiting on the file
    // finds it gone and takes the one at the name next.
    while (!locks_.empty()) {
        (void)::unlinkat(dir_.get(), locks_.back().name.c_str(), 0);
        locks_.pop_back();
    }
    dir_.reset();
}

} // namespace homelock
