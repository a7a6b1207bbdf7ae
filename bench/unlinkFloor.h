// unlinkFloor.h: the least a removal of a tree must do, as the yardstick
// for the provider's delete: one unlink of each object by its whole path,
// children before their directory. What the tree holds is listed before
// the clock starts, so the floor reads no directory while it is timed.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Removal {
    std::string path;
    bool dir;
};

// Every object of the tree at `root`, `root` last, each after what it holds.
std::vector<Removal> listForRemoval(const std::string &root);

// Removes the listed objects in order; false when any removal failed.
bool unlinkFloor(const std::vector<Removal> &list);

} // namespace bench
