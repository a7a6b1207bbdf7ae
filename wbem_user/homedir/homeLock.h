// homeLock.h: the locks by which the requests that change one home
// directory (create, move, re-permission, delete) take their turns, across
// the object manager's threads and processes. A lock is a byte-range lock
// of an open of one file in a directory only root may enter, so no user
// can take or hold one; the library keeps no lock of its own state.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <vector>

#include "resources.h"

namespace homelock {

// Where the lock file lives: root's own directory, made on first use, as
// the file is. A provider run by another user takes no locks: it can
// change only what that user could change anyway, and has no directory
// only it may write.
inline constexpr const char kLockDirParent[] = "/run";
inline constexpr const char kLockDirName[] = "libWBEMuser";
inline constexpr const char kLockDirPath[] = "/run/libWBEMuser";
inline constexpr const char kLockFileName[] = "locks";

// How long a request waits for another on the same home before it gives
// up, in milliseconds of pauses asked for.
inline constexpr long kWaitLimitMs = 30000;

// One name in an open directory: what a request changes, whether or not
// anything stands at it yet.
struct Entry {
    int dirFd;
    const struct stat *dirStat;
    const char *name;
};

// The locks one request holds, on its own open of the lock file, released
// when it goes. What is locked: each entry, as the directory's device and
// inode and the name; then whatever stands at each entry once those are
// held, as its own device and inode, so that a home reached by another
// name (a mount of it elsewhere) is locked too. Every request takes
// entries before objects and each kind in the order of their bytes, and
// never takes a lock after giving one up or while it waits on something
// else, so two requests can never wait on each other.
class Held {
public:
    Held() = default;
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() { release(); }

    // Takes the locks of one or two entries; false (nothing held) when the
    // lock directory cannot be had, or another request kept the home for
    // longer than the wait limit.
    [[nodiscard]] bool take(std::initializer_list<Entry> entries) noexcept;
    void release() noexcept;

private:
    bool takeAll(std::vector<off_t> bytes, long &waitedMs);

    UniqueFd file_;
};

} // namespace homelock
