// ModifyHomeDir.cpp: carrying out a modify request on one home directory:
// moving it to a new path (a rename on one file system, a copy with the
// owner's rights across file systems) and setting its permission bits,
// only setting them, or creating the directory when it is missing, all from
// the descriptors of the resolved paths; and lastslash, which finds the
// parent of an absolute path.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string>

#include "homeDir.h"
#include "homeLock.h"
#include "moveAcross.h"
#include "pathGuard.h"
#include "report.h"
#include "resources.h"
#include "treeWalk.h"

namespace {

constexpr const char kFunction[] = "ModifyHomeDir";
constexpr const char kMoveFailedDetail[] = "Could not move %s";
// Log entries of a move across file systems beside its row: where the home
// is when it could not go back to its name, and what of the old home
// stayed after a move that succeeded.
constexpr const char kHomeAtDetail[] = "The home directory is now at %s";
constexpr const char kLeftBehindDetail[] = "What could not be removed of the old home is at %s";
constexpr const char kOtherOwnerDetail[] = "The directory %s belongs to another user than the request's uid";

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
     .message = kProtectedText, .function = kFunction,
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
    // The move's three rows, each with its cause named in the log first.
    {.debug = "1 - Execution of mv failed\n", .code = ProviderError::fileSystem,
     .message = "1 - Execution of mv failed", .function = kFunction, .logDetail = kMoveFailedDetail,
     .logFirst = true},
    {.debug = "2 - Execution of mv failed (2)\n", .code = ProviderError::fileSystem,
     .message = "2 - Execution of mv failed", .function = kFunction, .logDetail = kMoveFailedDetail,
     .logFirst = true},
    {.debug = "3 - Execution of mv failed (2)\n", .code = ProviderError::fileSystem,
     .message = "3 - Execution of mv failed", .function = kFunction, .logDetail = kMoveFailedDetail,
     .logFirst = true},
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

// Only a user's home is changed, and only the home of the user the request
// names: a system's directory or a mount point takes the protected row, a
// home of another uid (one whose name was swapped in, say) the row of a
// home that cannot be changed. 0 when the home may be changed.
int refuseNotTheirHome(const HomeDirInfo &info, const guard::Resolved &r, int homeFd, const struct stat &home) noexcept {
    if (guard::judgeHome(r.dir.get(), r.dirStat, homeFd, home, guard::firstUserUid()) != guard::NotAHome::none) {
        report(kProtected);
        return -1;
    }
    uid_t uid = 0;
    if (!parseUserId(info.uid, &uid) || home.st_uid == uid) return 0;
    logStandardError(kOtherOwnerDetail, info.pathName);
    report(kSamePathMode);
    return -1;
}

// Same path: a missing directory is created (the creation reports its own
// failures); an existing one only gets its permission bits, through its
// descriptor.
int keepPath(const HomeDirInfo &info, const guard::Resolved &home, guard::Outcome outcome) noexcept {
    homelock::Held lock;
    if (outcome == guard::Outcome::reached && !nameIsFree(home, outcome) &&
        !lock.take({{home.dir.get(), &home.dirStat, home.name()}})) {
        report(kSamePathMode);
        return -1;
    }
    // Looked at again with the lock held: a home moved or removed while
    // this request waited is created (the creation takes its own lock).
    if (nameIsFree(home, outcome)) {
        lock.release();
        return performCreateHomeDir(info) == 0 ? 0 : -1;
    }
    UniqueFd dir = openHome(home, outcome);
    struct stat st;
    if (!dir || ::fstat(dir.get(), &st) != 0) {
        report(kSamePathMode);
        return -1;
    }
    if (refuseNotTheirHome(info, home, dir.get(), st) != 0) return -1;
    if (::fchmod(dir.get(), info.permissions) == 0) return 0;
    report(kSamePathMode);
    return -1;
}

// The failure of a move whose cause the log names: the two paths and why.
void reportMoveFailed(const char *from, const char *to, const std::string &why, Failure row = kMoveFailed) {
    std::string cause = std::string(from) + " to " + to + ": " + why;
    report(row, cause.c_str());
}

// Renames the home from its directory into the target's, never over an
// object there: a second move onto one target is refused, not replacing
// the first's home. The entry renamed must be the home the guard checked;
// one swapped in meanwhile goes back. 0, or the errno of the failure
// (ESTALE for an entry that was not the home).
int renameHome(const guard::Resolved &from, const struct stat &home, const guard::Resolved &to) noexcept {
    struct stat st;
    if (::fstatat(from.dir.get(), from.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!walk::sameObject(st, home)) return ESTALE;
    if (::renameat2(from.dir.get(), from.name(), to.dir.get(), to.name(), RENAME_NOREPLACE) != 0) return errno;
    if (::fstatat(to.dir.get(), to.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && walk::sameObject(st, home)) return 0;
    (void)::renameat2(to.dir.get(), to.name(), from.dir.get(), from.name(), RENAME_NOREPLACE);
    return ESTALE;
}

// The moved home, opened from the target's parent without following a
// link, given its permission bits: the directory that was put there,
// `moved`, or nothing.
int setMovedMode(const guard::Resolved &target, const struct stat &moved, mode_t permissions,
                 const char *targetText) noexcept {
    UniqueFd dir(::openat(target.dir.get(), target.name(), walk::kDirOpenFlags));
    struct stat st;
    if (dir && ::fstat(dir.get(), &st) == 0 && walk::sameObject(st, moved) && ::fchmod(dir.get(), permissions) == 0)
        return 0;
    report(kMovedMode, targetText);
    return -1;
}

// A move that the rename cannot make: the copy with the owner's rights.
// Its failures take the move program's rows with the cause, and (where the
// home could not go back to its name) its place, in the log.
int moveAcross(const HomeDirInfo &info, const guard::Resolved &from, const struct stat &home,
               const guard::Resolved &to, const char *target) {
    across::Outcome moved = across::move(from, home, to, info.pathName, target);
    if (moved.row == across::Row::none) {
        if (!moved.leftBehind.empty()) logStandardError(kLeftBehindDetail, moved.leftBehind.c_str());
        return setMovedMode(to, moved.moved, info.permissions, target);
    }
    if (!moved.homeAt.empty()) logStandardError(kHomeAtDetail, moved.homeAt.c_str());
    constexpr Failure kRows[] = {kMoveFailed, kForkFailed, kWaitFailed, kMoveFailed};
    reportMoveFailed(info.pathName, target, moved.cause, kRows[static_cast<int>(moved.row)]);
    return -1;
}

int examine(const guard::Resolved &current, guard::Outcome currentOutcome, const guard::Resolved &to,
            guard::Outcome targetOutcome, const char *target, UniqueFd &home, struct stat &homeStat) noexcept {
    home = openHome(current, currentOutcome);
    if (home ? ::fstat(home.get(), &homeStat) != 0 : errno != ENOENT) {
        report(kSamePathMode);
        return -1;
    }
    if (!nameIsFree(to, targetOutcome)) {
        report(kTargetExists, target);
        return -1;
    }
    return 0;
}

int relocate(const HomeDirInfo &info, const guard::Resolved &current, guard::Outcome currentOutcome,
             const char *target, guard::Resolved &to, guard::Outcome targetOutcome) {
    UniqueFd home;
    struct stat homeStat {};
    if (examine(current, currentOutcome, to, targetOutcome, target, home, homeStat) != 0) return -1;
    if (!lastslash(const_cast<char *>(target))) {
        report(kInvalidTarget);
        return -1;
    }
    if (targetOutcome == guard::Outcome::missing && makeParents(to, kMadeParentMode) != 0) return -1;
    // Without the home in hand nothing is moved: the names lead through
    // whatever now stands in the path (a link planted in a component that
    // was missing), not to the home.
    if (!home) {
        reportMoveFailed(info.pathName, target, std::strerror(ENOENT));
        return -1;
    }
    // Both names are held to the end, and looked at afresh: a home moved or
    // removed meanwhile is not there to move, a target made meanwhile is
    // there already.
    homelock::Held lock;
    if (!lock.take({{current.dir.get(), &current.dirStat, current.name()}, {to.dir.get(), &to.dirStat, to.name()}})) {
        reportMoveFailed(info.pathName, target, std::strerror(EBUSY));
        return -1;
    }
    if (examine(current, guard::Outcome::reached, to, guard::Outcome::reached, target, home, homeStat) != 0) return -1;
    if (!home) {
        reportMoveFailed(info.pathName, target, std::strerror(ENOENT));
        return -1;
    }
    if (refuseNotTheirHome(info, current, home.get(), homeStat) != 0) return -1;
    int renamed = renameHome(current, homeStat, to);
    if (renamed == EXDEV) return moveAcross(info, current, homeStat, to, target);
    if (renamed != 0) {
        reportMoveFailed(info.pathName, target, std::strerror(renamed));
        return -1;
    }
    return setMovedMode(to, homeStat, info.permissions, target);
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
