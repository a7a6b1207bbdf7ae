// moveForecast.h: what a move across file systems would meet, found out
// the way the provider's copy meets it: every object of the home judged by
// the kernel with its owner's file-system rights (in a process of its
// own), in the copy's order and with the copy's words, and the room on the
// target's file system.
#pragma once

#include <optional>
#include <string>

namespace cimom {

// Why the move of the home at `path` to `target` would fail, in the words
// the provider's log uses after "Could not move PATH to TARGET: ", or none.
// Only a move whose rename could not cross is judged: one whose target's
// nearest existing directory lies on another file system than the home.
std::optional<std::string> moveObstacle(const std::string &path, const std::string &target);

} // namespace cimom
