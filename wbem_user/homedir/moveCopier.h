// moveCopier.h: the process that copies a home across file systems. It is
// forked from the object manager and does not exec: it keeps root's real
// and saved ids, so the home's owner can neither trace nor signal it, and
// takes only the owner's file-system ids and groups, with no capability
// left, so the copy may read, make and remove only what the owner could.
// It holds none of the host's descriptors, terminal, session or
// environment, and a copy that stops making progress is ended.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "ownerCopy.h"

namespace copier {

// The user whose file-system rights the copy has, with these groups.
struct Owner {
    uid_t uid;
    gid_t gid;
    const gid_t *groups;
    std::size_t groupCount;
};

enum class Ended {
    copied,     // the copy is whole
    failed,     // the copy stopped; `result` says why and where
    notStarted, // no process could be made, or made the owner's
    notLearnt,  // it ended without a report; `signal` is what ended it (0: unknown)
    stalled,    // it made no progress for the deadline and was ended
    halted,     // it was stopped or traced and was ended
};

struct Outcome {
    Ended ended = Ended::notLearnt;
    int signal = 0;
    ownercopy::Result result;
};

// The seconds a copy may go without progress, and where a root-only
// setting of them lives: one decimal number in /etc/cimom/move-deadline,
// taken only when root owns that file and the directory holding it and no
// one else may write either; otherwise, and for a number outside 1 to
// 86400, the default.
inline constexpr unsigned kDefaultDeadline = 60;
inline constexpr unsigned kMaxDeadline = 86400;
inline constexpr const char kSettingDir[] = "/etc/cimom";
inline constexpr const char kDeadlineSetting[] = "move-deadline";
[[nodiscard]] unsigned deadline() noexcept;

// Copies the tree below the directory open as `from` into the empty
// directory open as `to` (made for the owner), as ownercopy::copyTree does,
// in the copier process, and waits for it whatever the host does with
// SIGCHLD. The copier is ended when it makes no progress for
// `deadlineSeconds` or is stopped or traced; what it made stays.
[[nodiscard]] Outcome runCopy(int from, int to, const Owner &owner, unsigned deadlineSeconds) noexcept;

} // namespace copier
