// copyFloor.h: the least a creation from a template must do, as the
// yardstick for the provider's create: each directory opened once, its
// listing read, each object made new and given to its owner through the
// descriptor it was made with, the bytes copied in the kernel, a mode set
// only where the umask cut it, the init files renamed, the home given and
// its mode set. No checks, no reports, no links followed or copied.
#pragma once

#include <sys/types.h>

#include <string>

namespace bench {

// Copies `skel` into a new directory `home`, gives it all to uid:gid, and
// sets the home's mode; false when any step failed.
bool copyFloor(const std::string &skel, const std::string &home, uid_t uid, gid_t gid, mode_t mode);

} // namespace bench
