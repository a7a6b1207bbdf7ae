// ModifyHomeDir.cpp: carrying out a modify request on one home directory:
// moving it to a new path with the system's move program and setting its
// permission bits, only setting them, or creating the directory when it is
// missing; and lastslash, which finds the parent of the move's destination.
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

#include "homeDir.h"
#include "report.h"
#include "resources.h"

namespace {

constexpr const char kFunction[] = "ModifyHomeDir";
constexpr const char kMoveProgram[] = "/usr/bin/mv";
constexpr const char kMoveName[] = "mv";
// No target directory: a directory that appears at the target between the
// existence check and the move is never moved into.
constexpr const char kNoTargetDirectory[] = "-T";
// End of options: a path beginning with '-' stays a path.
constexpr const char kEndOfOptions[] = "--";
constexpr mode_t kMadeDirMode = kDefaultHomeMode;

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

// Whether the path names nothing yet; a path that cannot be examined for
// another reason counts as taken.
bool isMissing(const char *path) noexcept {
    struct stat st;
    return ::stat(path, &st) != 0 && errno == ENOENT;
}

// The trimmed new path, or the current path when no new path is left.
char *chooseTarget(char *current, char *newPath) noexcept {
    if (!newPath) return current;
    char *trimmed = SkipLeadingWhiteSpace(newPath);
    StripTrailingWhiteSpace(trimmed);
    return *trimmed ? trimmed : current;
}

// The request fails whatever the making gives; the target and its missing
// parents are left in place.
int refuseProtected(char *target) noexcept {
    (void)mkDirAndParents(target, kMadeDirMode);
    report(kProtected);
    return -1;
}

// Same path: a missing directory is created (the creation reports its own
// failures); an existing one only gets its permission bits.
int keepPath(const HomeDirInfo &info) noexcept {
    if (isMissing(info.pathName)) return performCreateHomeDir(info) == 0 ? 0 : -1;
    if (::chmod(info.pathName, info.permissions) == 0) return 0;
    report(kSamePathMode);
    return -1;
}

// Makes the target's missing parents with 0750 on a copy of its text, so the
// caller's text is never cut.
int makeParents(const char *target) noexcept {
    MallocPtr<char> parent(::strdup(target));
    if (!parent) {
        report(kOutOfMemory);
        return -1;
    }
    char *slash = lastslash(parent.get());
    if (!slash) {
        report(kInvalidTarget);
        return -1;
    }
    *slash = '\0';
    if (slash == parent.get() || !isMissing(parent.get())) return 0;
    return mkDirAndParents(parent.get(), kMadeDirMode) == 0 ? 0 : -1;
}

pid_t waitForChild(pid_t child, int *status) noexcept {
    pid_t waited;
    do {
        waited = ::waitpid(child, status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited;
}

// Runs the move program and waits for it; 0 only when it exited with 0.
// Every argument exists before vfork: the child borrows this process's
// memory until execl replaces it, so it calls nothing else and changes
// nothing. The provider opens every descriptor with O_CLOEXEC, so the move
// program inherits none of them.
int runMove(const char *current, const char *target) noexcept {
    pid_t child = ::vfork();
    if (child == 0) {
        ::execl(kMoveProgram, kMoveName, kNoTargetDirectory, kEndOfOptions, current, target,
                static_cast<char *>(nullptr));
        ::_exit(-1);
    }
    if (child < 0) {
        report(kForkFailed);
        return -1;
    }
    int status = 0;
    if (waitForChild(child, &status) < 0) {
        report(kWaitFailed);
        return -1;
    }
    if (status != 0) {
        report(kMoveFailed);
        return -1;
    }
    return 0;
}

int relocate(const HomeDirInfo &info, const char *target) noexcept {
    if (!isMissing(target)) {
        report(kTargetExists, target);
        return -1;
    }
    if (makeParents(target) != 0 || runMove(info.pathName, target) != 0) return -1;
    if (::chmod(target, info.permissions) == 0) return 0;
    report(kMovedMode, target);
    return -1;
}

} // namespace

int ModifyHomeDir(HomeDirInfo info, char *newPath) noexcept {
    char *current = info.pathName;
    char *target = chooseTarget(current, newPath);
    // Neither moving a protected directory away nor putting a home in its
    // place: both would take the system's directory from it.
    if (isSystemDir(target) || isSystemDir(current)) return refuseProtected(target);
    if (std::strcmp(target, current) == 0) return keepPath(info);
    return relocate(info, target);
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
