// moveProgram.h: running the system's move program and learning how it
// ended, whatever the host process does with SIGCHLD.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace move {

enum class Ended {
    exited,      // the program ran; `status` is its wait status
    notStarted,  // no process could be made for it
    notLearnt,   // it was started, but how it ended could not be learnt
};

struct Outcome {
    Ended ended;
    int status;
};

// The user the program runs as, with these supplementary groups; it then
// may read, make and remove only what that user could.
struct RunAs {
    uid_t uid;
    gid_t gid;
    const gid_t *groups;
    std::size_t groupCount;
};

// Runs "/usr/bin/mv -T -- from to" and waits for it. Object managers ignore
// SIGCHLD or reap children in a handler of their own, either of which takes
// the status from a plain waitpid; so the program runs below a helper
// process that waits for it and reports its status over a pipe. The host's
// signal dispositions are never changed. The descriptors fromDir and toDir
// stay open in the program, which names its operands through them
// ("/proc/self/fd/N/name"), so that it resolves no name of a path again.
// With `as`, the program runs as that user (notStarted when the process
// cannot be made that user for good); otherwise as the caller.
[[nodiscard]] Outcome runMove(const char *from, const char *to, int fromDir, int toDir,
                              const RunAs *as = nullptr) noexcept;

} // namespace move
