// DeleteHomeDir.cpp: removing a home directory tree, the path text helpers,
// the protected-directory test on a path text, and the reading of a
// directory's permission bits.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

#include "homeDir.h"
#include "homeLock.h"
#include "pathGuard.h"
#include "report.h"
#include "resources.h"
#include "treeWalk.h"

namespace {

enum Failure : std::size_t { kProtected, kRemoveFile, kRemoveDir, kFailureCount };
constexpr FailureRow kFailures[] = {
    {.debug = "Attempting to delete an important directory\n", .code = ProviderError::invalidParameter,
     .message = kProtectedText, .function = "deleteHomeDir"},
    {.debug = "Error removing file (file name logged in log file)\n", .code = ProviderError::fileSystem,
     .message = "Error removing file (file name logged in log file)", .function = "emptyDir",
     .logDetail = "Error removing file: %s", .logFirst = true},
    {.debug = "Error removing directory (file name logged in log file)\n", .code = ProviderError::fileSystem,
     .message = "Error removing directory (file name logged in log file)", .function = "emptyDir",
     .logDetail = "Error removing directory: %s", .logFirst = true},
};
static_assert(std::size(kFailures) == kFailureCount);

void report(Failure failure, const char *arg = nullptr) noexcept { reportFailure(kFailures[failure], arg); }
constexpr const char kUnreadableDetail[] = "Permissions error removing directory: %s";

// Removes one object as the walk leaves it, relative to the directory that
// holds it; a failed removal is reported on all three channels.
int emptyDir(const char *path, const struct stat *, int type, const walk::WalkPos *pos) noexcept {
    switch (type) {
    case FTW_F:
    case FTW_SL:
    case FTW_SLN:
        if (::unlinkat(pos->dirFd, pos->name, 0) == 0) return 0;
        report(kRemoveFile, path);
        return -1;
    case FTW_D:
    case FTW_DP:
        if (pos->dirFd >= 0 && ::unlinkat(pos->dirFd, pos->name, AT_REMOVEDIR) == 0) return 0;
        report(kRemoveDir, path);
        return -1;
    case FTW_DNR:
    case FTW_NS:
        logStandardError(kUnreadableDetail, path);
        return 0;
    default:
        return 0;
    }
}

// Handles one entry of the deepest level: a directory is entered, anything
// else removed at once. Returns 1 when the entry was entered, 0 when it was
// handled, -1 when the walk stops.
int visitEntry(walk::DirChain &chain, const walk::DirEntry &entry, const guard::ProtectedIds &ids) {
    walk::WalkPos pos{chain.fd(), entry.name};
    if (pos.dirFd < 0) {
        report(kRemoveDir, chain.path().c_str());
        return -1;
    }
    const char *path = chain.childPath(entry.name);
    UniqueFd fd;
    int type = walk::classifyEntry(pos.dirFd, entry, fd);
    if (type == walk::kGone) return 0;
    // Anything but an open directory (a directory swapped for another object
    // since it was listed included) is removed, or logged when unreadable.
    if (type != FTW_D) return emptyDir(path, nullptr, type, &pos);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return emptyDir(path, nullptr, FTW_NS, &pos);
    if (ids.contains(st)) {
        // A protected directory mounted or bound inside the tree is never emptied.
        report(kProtected);
        return -1;
    }
    if (chain.push(entry.name, std::move(fd), &st) != 0) return emptyDir(path, nullptr, FTW_DNR, &pos);
    return 1;
}

// Empties the chain's root, contents before their directory; the root itself
// stays. Returns 0, or -1 after the reports of the first failure.
int emptyTree(walk::DirChain &chain, const guard::ProtectedIds &ids) {
    for (;;) {
        walk::DirEntry entry;
        if (chain.next(entry)) {
            if (visitEntry(chain, entry, ids) < 0) return -1;
            continue;
        }
        if (chain.depth() == 1) return 0;
        walk::WalkPos pos{chain.parentFd(), chain.name()};
        if (emptyDir(chain.path().c_str(), nullptr, FTW_DP, &pos) != 0) return -1;
        chain.pop();
    }
}

// A home that cannot be read or examined is not taken as removed: after the
// entry that says so, its own removal is tried, and fails unless it was
// empty.
int removeUnreadable(const char *path, const struct stat *st, int type, const walk::WalkPos &pos) {
    (void)emptyDir(path, st, type, &pos);
    return emptyDir(path, st, FTW_DP, &pos);
}

// Removes a tree that the guard let through, relative to the directory that
// the guard's resolution holds, so that the object judged is the object
// removed.
int deleteResolved(const char *path, const guard::Resolved &r, const guard::ProtectedIds &ids) {
    const uid_t firstUser = guard::firstUserUid();
    walk::WalkPos pos{r.dir.get(), r.name()};
    struct stat st;
    if (::fstatat(pos.dirFd, pos.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? -1 : removeUnreadable(path, nullptr, FTW_NS, pos);
    if (ids.contains(st)) {
        report(kProtected);
        return -1;
    }
    if (r.trailingSlash && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return -1; // names no directory
    // Only a user's own is removed, and not from a parent where someone
    // else could have put it under the name the request gives.
    if (st.st_uid < firstUser || guard::othersMayRename(r.dirStat)) {
        report(kProtected);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) return emptyDir(path, &st, S_ISLNK(st.st_mode) ? FTW_SL : FTW_F, &pos);
    UniqueFd root(::openat(pos.dirFd, pos.name, walk::kDirOpenFlags));
    if (!root) {
        if (errno == ENOENT) return -1;
        // Swapped for another kind of object since it was examined: removed, not entered.
        if (errno == ENOTDIR || errno == ELOOP) return emptyDir(path, &st, FTW_F, &pos);
        return removeUnreadable(path, &st, FTW_DNR, pos);
    }
    struct stat opened;
    if (::fstat(root.get(), &opened) != 0) return removeUnreadable(path, &st, FTW_NS, pos);
    if (!walk::sameObject(opened, st)) return -1;
    if (guard::judgeHome(pos.dirFd, r.dirStat, root.get(), opened, firstUser) != guard::NotAHome::none) {
        report(kProtected);
        return -1;
    }
    walk::DirChain chain;
    if (chain.start(std::move(root), path, true, &opened) != 0) return removeUnreadable(path, &st, FTW_DNR, pos);
    if (emptyTree(chain, ids) != 0) return -1;
    chain.pop();
    return emptyDir(path, &st, FTW_DP, &pos);
}

} // namespace

int isSystemDir(const char *path) noexcept {
    guard::Resolved resolved;
    guard::Outcome outcome;
    return guard::refuses(path, resolved, outcome, guard::ProtectedIds()) ? 1 : 0;
}

int deleteHomeDir(char *path) noexcept {
    char *trimmed = SkipLeadingWhiteSpace(path);
    StripTrailingWhiteSpace(trimmed);
    try {
        const guard::ProtectedIds ids;
        guard::Resolved resolved;
        guard::Outcome outcome;
        // A path that cannot be resolved safely is refused as a protected one.
        if (guard::refuses(trimmed, resolved, outcome, ids)) {
            report(kProtected);
            return -1;
        }
        if (outcome != guard::Outcome::reached) return -1;
        // Held to the end; the home is looked at afresh below, so one moved
        // or removed while this request waited is simply not there.
        homelock::Held lock;
        if (!lock.take({{resolved.dir.get(), &resolved.dirStat, resolved.name()}})) {
            report(kRemoveDir, trimmed);
            return -1;
        }
        return deleteResolved(trimmed, resolved, ids);
    } catch (...) {
        return -1;
    }
}

void getPermissions(HomeDirInfo *info) noexcept {
    info->homeDirAllowModifyServer = 0;
    info->homeDirForceModify = 0;
    struct stat st;
    if (::stat(info->pathName, &st) == 0) {
        info->permissions = st.st_mode;
        return;
    }
    info->permissions = kDefaultHomeMode;
    if (errno == ENOENT) {
        info->homeDirAllowModifyServer = 1;
        info->homeDirForceModify = 1;
    }
}
