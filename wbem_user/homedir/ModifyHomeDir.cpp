// ModifyHomeDir.cpp: carrying out a modify request on one home directory:
// moving it to a new path with the system's move program and setting its
// permission bits, only setting them, or creating the directory when it is
// missing, all from the descriptors of the resolved paths; and lastslash,
// which finds the parent of an absolute path.
#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <iterator>
#include <string>

#include "homeDir.h"
#include "moveProgram.h"
#include "pathGuard.h"
#include "report.h"
#include "resources.h"
#include "treeWalk.h"

namespace {

constexpr const char kFunction[] = "ModifyHomeDir";

enum Failure : std::size_t {
    kProtected,
    kSamePathMode,
    kTargetExists,
    kOutOfMemory,
    kInvalidTarget,
    kForkFailed,
    kWaitFailed,
    kMoveFailed,
    kMovedMode,
    kFailureCount
};

constexpr FailureRow kFailures[] = {
    // The refusal of a protected path records its exception under the
    // deletion's name.
    {.debug = "Attempting to delete an important directory\n", .code = ProviderError::protectedDirectory,
     .message = "Attempting to delete an important directory", .function = kFunction,
     .exceptionFunction = "deleteHomeDir"},
    {.debug = "Failed to set permissions on directory\n", .code = ProviderError::fileSystem,
     .message = "Failed to set permissions on directory", .function = kFunction},
    {.debug = "Destination path already exists (path written to log file)\n",
     .code = ProviderError::invalidParameter,
     .message = "Destination path already exists (path written to log file)", .function = kFunction,
     .logDetail = "Destination path %s already exists", .logFirst = true},
    {.debug = "Out of memory\n", .code = ProviderError::outOfMemory, .message = "Out of memory",
     .function = kFunction},
    {.debug = "Invalid destination path\n", .code = ProviderError::invalidParameter,
     .message = "Invalid destination path", .function = kFunction},
    {.debug = "1 - Execution of mv failed\n", .code = ProviderError::fileSystem,
     .message = "1 - Execution of mv failed", .function = kFunction},
    {.debug = "2 - Execution of mv failed (2)\n", .code = ProviderError::fileSystem,
     .message = "2 - Execution of mv failed", .function = kFunction},
    {.debug = "3 - Execution of mv failed (2)\n", .code = ProviderError::fileSystem,
     .message = "3 - Execution of mv failed", .function = kFunction},
    // Log entry only: the move has happened, so no exception is recorded.
    {.exception = ExceptionText::none, .function = kFunction,
     .logDetail = "Permissions could not be set for directory: %s."},
};
static_assert(std::size(kFailures) == kFailureCount);

void report(Failure failure, const char *arg = nullptr) noexcept { reportFailure(kFailures[failure], arg); }

// The trimmed new path, or the current path when no new path is left.
char *chooseTarget(char *current, char *newPath) noexcept {
    if (!newPath) return current;
    char *trimmed = SkipLeadingWhiteSpace(newPath);
    StripTrailingWhiteSpace(trimmed);
    return *trimmed ? trimmed : current;
}

// The request fails whatever the making gives; the target (0750) and its
// missing parents are left in place.
int refuseProtected(const char *target) noexcept {
    (void)makeDirAndParents(target, kDefaultHomeMode, kMadeParentMode);
    report(kProtected);
    return -1;
}

// Whether the resolution reached the object's directory and nothing stands
// at its name; false for anything else (also when it cannot be told).
bool nameIsFree(const guard::Resolved &r, guard::Outcome outcome) noexcept {
    if (outcome == guard::Outcome::missing) return true;
    struct stat st;
    return outcome == guard::Outcome::reached &&
           ::fstatat(r.dir.get(), r.name(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// The home itself, opened without following a link from the directory the
// guard's resolution holds: a home swapped for a link is never followed.
UniqueFd openHome(const guard::Resolved &r, guard::Outcome outcome) noexcept {
    if (outcome != guard::Outcome::reached) {
        errno = ENOENT;
        return UniqueFd();
    }
    return UniqueFd(::openat(r.dir.get(), r.name(), walk::kDirOpenFlags));
}

// Same path: a missing directory is created (the creation reports its own
// failures); an existing one only gets its permission bits, through its
// descriptor.
int keepPath(const HomeDirInfo &info, const guard::Resolved &home, guard::Outcome outcome) noexcept {
    if (nameIsFree(home, outcome)) return performCreateHomeDir(info) == 0 ? 0 : -1;
    UniqueFd dir = openHome(home, outcome);
    if (dir && ::fchmod(dir.get(), info.permissions) == 0) return 0;
    report(kSamePathMode);
    return -1;
}

// How the move program names an object: through the descriptor of the
// directory the guard's resolution holds, so it resolves no name again.
std::string operand(const guard::Resolved &r) {
    std::string out = "/proc/self/fd/" + std::to_string(r.dir.get());
    for (const std::string &part : r.rest) out += "/" + part;
    return out;
}

int runMove(const guard::Resolved &from, const guard::Resolved &to) {
    move::Outcome moved = move::runMove(operand(from).c_str(), operand(to).c_str(), from.dir.get(), to.dir.get());
    switch (moved.ended) {
    case move::Ended::notStarted: report(kForkFailed); return -1;
    case move::Ended::notLearnt: report(kWaitFailed); return -1;
    case move::Ended::exited: break;
    }
    if (moved.status == 0) return 0;
    report(kMoveFailed);
    return -1;
}

// The moved home, opened from the target's parent without following a
// link: the directory that was moved (the same one, on one file system; a
// directory of the same owner, where the move copied it to another).
UniqueFd openMoved(const guard::Resolved &target, const struct stat &home) noexcept {
    UniqueFd moved(::openat(target.dir.get(), target.name(), walk::kDirOpenFlags));
    struct stat st;
    if (!moved || ::fstat(moved.get(), &st) != 0) return UniqueFd();
    bool copied = home.st_dev != target.dirStat.st_dev && st.st_dev == target.dirStat.st_dev;
    if (walk::sameObject(st, home) || (copied && st.st_uid == home.st_uid)) return moved;
    return UniqueFd();
}

int relocate(const HomeDirInfo &info, const guard::Resolved &current, guard::Outcome currentOutcome,
             const char *target, guard::Resolved &to, guard::Outcome targetOutcome) {
    // The home before anything else: one that is not a directory is refused;
    // one that is missing, or whose path the resolution did not reach, fails
    // as the move would, below.
    UniqueFd home = openHome(current, currentOutcome);
    struct stat homeStat {};
    if (home ? ::fstat(home.get(), &homeStat) != 0 : errno != ENOENT) {
        report(kSamePathMode);
        return -1;
    }
    if (!nameIsFree(to, targetOutcome)) {
        report(kTargetExists, target);
        return -1;
    }
    if (!lastslash(const_cast<char *>(target))) {
        report(kInvalidTarget);
        return -1;
    }
    if (targetOutcome == guard::Outcome::missing && makeParents(to, kMadeParentMode) != 0) return -1;
    // Without the home in hand the move program is never started: the names
    // it would be given lead through whatever now stands in the path (a link
    // planted in a component that was missing), not to the home.
    if (!home) {
        report(kMoveFailed);
        return -1;
    }
    if (runMove(current, to) != 0) return -1;
    UniqueFd moved = openMoved(to, homeStat);
    if (moved && ::fchmod(moved.get(), info.permissions) == 0) return 0;
    report(kMovedMode, target);
    return -1;
}

int modify(const HomeDirInfo &info, char *newPath) {
    char *current = info.pathName;
    char *target = chooseTarget(current, newPath);
    const guard::ProtectedIds ids;
    guard::Resolved to, from;
    guard::Outcome targetOutcome, currentOutcome;
    // Neither moving a protected directory away nor putting a home in its
    // place: both would take the system's directory from it. A path that
    // cannot be resolved safely is refused alike.
    if (guard::refuses(target, to, targetOutcome, ids) || guard::refuses(current, from, currentOutcome, ids))
        return refuseProtected(target);
    if (std::strcmp(target, current) == 0) return keepPath(info, from, currentOutcome);
    return relocate(info, from, currentOutcome, target, to, targetOutcome);
}

} // namespace

int ModifyHomeDir(HomeDirInfo info, char *newPath) noexcept {
    try {
        return modify(info, newPath);
    } catch (...) {
        report(kOutOfMemory);
        return -1;
    }
}

// The first '/' of the last run of separators that some other byte follows.
char *lastslash(char *path) noexcept {
    if (path[0] != '/' || path[1] == '\0') return nullptr;
    char *result = nullptr;
    char *runStart = path;
    for (char *p = path + 1; *p != '\0'; ++p) {
        if (*p != '/') result = runStart;
        else if (p[-1] != '/') runStart = p;
    }
    return result;
}
