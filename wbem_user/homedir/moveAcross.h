// moveAcross.h: a move of a home whose rename cannot cross to the target's
// file system: the target's name reserved, the home copied with its owner's
// rights by the copier process, the copy exchanged onto the reserved name,
// the old home removed. The home is at all times whole at one place, and a
// failed move leaves no copy and no directory of its own behind.
#pragma once

#include <sys/stat.h>

#include <string>

#include "pathGuard.h"

namespace across {

// Which of the move program's failure rows a failed move takes.
enum class Row {
    none,       // the home is at the target
    notStarted, // no copier could be made
    notLearnt,  // how the copier ended could not be learnt
    failed,     // the move did not succeed
};

struct Outcome {
    Row row = Row::failed;
    std::string cause;      // why, for the log: the object named, the deadline, the name taken
    std::string homeAt;     // where the home is when it could not go back to its name
    std::string leftBehind; // what of the old home could not be removed after a move that succeeded
    struct stat moved {};   // what is at the target once moved
};

// Moves the home `home` (the entry from.name() of from.dir) to to.name()
// of to.dir; the texts name the two in the causes.
Outcome move(const guard::Resolved &from, const struct stat &home, const guard::Resolved &to, const char *fromText,
             const char *toText);

} // namespace across
