// skeletonTrees.h: the synthetic skeleton trees the benchmark copies, owns,
// moves and removes: their shapes, their deterministic contents, and the
// counting and removal the benchmark does outside its timings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

struct TreeStats {
    std::uint64_t files = 0;
    std::uint64_t dirs = 0; // the tree's own root included
    std::uint64_t bytes = 0;
    std::uint64_t objects() const { return files + dirs; }
};

// The shapes: small, medium, large, deep, and mixed (medium with ten 8 MiB
// files beside its small ones).
inline constexpr std::string_view kTreeNames[] = {"small", "medium", "large", "deep", "mixed"};
bool isTreeName(std::string_view name);

// Writes the named tree at `root`, which must not exist yet. The same name
// always yields the same names, sizes, modes and bytes. Throws on failure.
TreeStats buildTree(std::string_view name, const std::string &root);

// Files (anything not a directory) and directories at and below `root`,
// links not followed; all zero when `root` does not exist.
TreeStats countTree(const std::string &root);

// Removes `root` and everything below it without following links or
// crossing into other file systems; quiet when `root` does not exist.
void removeTree(const std::string &root) noexcept;

} // namespace bench
