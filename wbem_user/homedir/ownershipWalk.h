// ownershipWalk.h: giving a new home's tree to its user: the ids looked up
// before the copy, the copy's hand-over of each object as it is made, the
// ownership walk after the copy for what the copy did not give, and the
// taking back of a failed creation's tree.
#pragma once

#include <sys/types.h>

#include "homeDir.h"

namespace ownership {

enum class GroupLookup { found, notFound, outOfMemory };

// The new home is root's and closed to everyone else while the copy runs, so
// the copy gives each object to the user through the descriptor it made the
// object with, once the object is filled; no one can reach any of them
// before the home itself is given away, last. The ownership walk after the
// copy gives what the copy did not (what it did not make, or failed to
// give) and reports as it always has. The group is looked up before the
// copy; when the lookup has something to report, the copy gives nothing and
// the walk reports it in the creation's own order.
struct Handover {
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    GroupLookup lookup = GroupLookup::notFound;
    bool gaveAny = false;  // something below the home is the user's
    bool keptAny = false;  // something below the home may not be: a give that failed, or an object not made here
};

// A failure is passed over: the object is still root's, and the walk finds it.
void giveAway(int fd, Handover *h) noexcept;
// The copy met an object below the home that it did not make: the walk
// after the copy must look at everything.
void keepWalk(Handover *h) noexcept;

// The ids the tree is given, looked up before the copy starts.
Handover handoverFor(const HomeDirInfo &info) noexcept;

// The ownership walk after the copy, with the ids looked up before it: what
// the lookup had to report first, then the walk of the whole tree, the home
// last. What the copy gave away already is passed over; a copy that gave
// away every object it made, and met none it did not, leaves only the home.
int chownDirBranch(HomeDirInfo info, int homeFd, Handover h) noexcept;

// A creation that fails after the copy gave objects away takes them back to
// the home's own owner and group, so that it leaves a tree that is root's,
// as a failed copy or rename always has. The home was closed to the user
// all along, so the user could reach none of them meanwhile.
void takeBack(int homeFd, const char *path, const Handover &h) noexcept;

// Load and unload of the walk's per-thread keys.
// False when a key could not be made; none is kept then.
[[nodiscard]] bool createKeys() noexcept;
void deleteKeys() noexcept;

} // namespace ownership
