// madeDir.h: making a directory at an open parent and knowing it is the one
// made, which every request that makes a directory does the same way; and
// the reports of a directory that could not be made or whose permission
// bits could not be set, shared by the creation and the copy.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "resources.h"

// What makeDirAt does when something is at the name already.
enum class IfThere {
    refuse,        // fail with EEXIST: only a directory made here will do
    takeDirectory, // open a directory there, never through a link; anything else fails with EEXIST
    // Take a directory there, or one made here that another request filled
    // at once, only when it is the effective user's and no one else may
    // write it: a parent that concurrent requests share.
    takeKeptDirectory,
};

enum class MadeDir {
    made,        // made, known as the one made, `mode` set exactly
    modeNotSet,  // made and checked, but its mode could not be set: the umask's cut stands
    taken,       // a directory that was there already, or filled by another request (IfThere::take...)
    failed,      // not made, errno says why (EEXIST: something else stands at the name)
    unconfirmed, // made, but what the name holds now is not the empty directory of ours just made
};

// Makes directory `name` of the open directory dirFd with exactly `mode`
// and opens it into `dir` without following links. A directory made here
// is taken only once it is known to be ours, empty and still at the name,
// so one swapped in by whoever may write dirFd is never used. Its mode is
// set after the making where mkdir did not give it exactly.
[[nodiscard]] MadeDir makeDirAt(int dirFd, const char *name, mode_t mode, IfThere ifThere, UniqueFd &dir) noexcept;

// The same below a new home that is still root's and closed to everyone
// else, where a directory already there is taken (IfThere::takeDirectory):
// no one but root can reach the parent, so the directory made is the one
// at the name and needs no proof. `st` receives the status of one made
// (its mode as set); `known` says whether it was read.
[[nodiscard]] MadeDir makeDirInClosedHome(int dirFd, const char *name, mode_t mode, UniqueFd &dir, struct stat &st,
                                          bool &known) noexcept;

// The make-directory row: a debug line, the exception and the standard
// error entry naming `path`.
void reportDirNotMade(const char *path) noexcept;
// The standard error entry of a directory made whose mode could not be set;
// the creation goes on.
void logModeNotSet(const char *path) noexcept;
