// ownerCopy.h: the copy that a move across file systems makes of a home,
// run in a process forked from the object manager with the home owner's
// file-system rights. The object manager has other threads, which may hold
// the allocator's or any library's locks at the fork, so everything here
// makes system calls only: no allocation, no lock, no text formatting. Its
// memory is an arena mapped before the fork.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ownercopy {

// Why a copy stopped; the order of the walk decides which object is named.
enum class Cause : int {
    none,        // the copy is whole
    unreadable,  // an object the owner may not read
    unremovable, // an object the owner may not remove from the home
    device,      // a device, which the owner may not make
    mountPoint,  // an object on another file system than the home
    noRoom,      // the target's file system (or the owner's quota) is full
    tooDeep,     // more levels than the copy keeps open
    failed,      // a call failed for another reason: `error` says which
    noRights,    // the copier could not take the owner's rights, and copied nothing
};

inline constexpr std::size_t kPathRoom = 4096;

struct Result {
    Cause cause = Cause::failed;
    int error = 0;            // errno of the call that failed, where one did
    char path[kPathRoom] = {}; // the object, relative to the home; "." is the home
};

// The memory the copy works in, mapped by the caller before the fork.
struct Arena {
    char *base;
    std::size_t size;
};

// Copies the tree below the directory open as `from` into the empty
// directory open as `to`, and gives `to` the home's owner, mode, extended
// attributes and times last. It keeps owners as far as the caller's rights
// let it (a file of another user's becomes the caller's, as the owner's own
// move would leave it), modes, times, hard links between the home's files,
// the extended attributes in the user namespace and the access lists, and
// holes. Before it copies an object it checks that the owner could read it
// and remove it from the home, so that a move which the removal of the old
// home would fail stops before anything is removed. `owner` is the uid whose
// rights the caller has. The counter goes up with every object and every
// chunk of data, so that a watcher can tell a copy that makes no progress.
// What the copy made stays for the caller to remove.
void copyTree(int from, int to, uid_t owner, Arena arena, std::atomic<std::uint64_t> *progress,
              Result &result) noexcept;

} // namespace ownercopy
