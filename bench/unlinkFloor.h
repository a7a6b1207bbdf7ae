// unlinkFloor.h: the least a removal of a tree must do, as the yardstick
// for the provider's delete: each directory opened once, its listing read,
// each entry removed by name relative to it, the directory closed and then
// removed from its parent. No checks, no reports, no links followed.
#pragma once

#include <string>

namespace bench {

// Removes `root` and all below it; false when any step failed.
bool unlinkFloor(const std::string &root);

} // namespace bench
