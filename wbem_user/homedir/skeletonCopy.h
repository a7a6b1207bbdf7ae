// skeletonCopy.h: copying a template (the skeleton) into a new home: how
// far the template is trusted, and the copy walk that gives each object it
// makes to the user as it goes.
#pragma once

#include "ownershipWalk.h"

namespace skeleton {

// Copies the template into the new home open as destFd; `destination` names
// it in the reports. With a handover the copy gives each object away as it
// is made.
int copyDirBranch(const char *source, int destFd, const char *destination, ownership::Handover *handover) noexcept;

// Load and unload of the copy's per-thread keys.
// False when a key could not be made; none is kept then.
[[nodiscard]] bool createKeys() noexcept;
void deleteKeys() noexcept;

} // namespace skeleton
