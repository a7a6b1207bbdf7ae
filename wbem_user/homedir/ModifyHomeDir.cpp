// ModifyHomeDir.cpp: carrying out a modify request on one home directory:
// moving it to a new path (a rename on one file system, a copy as the
// home's owner across file systems) and setting its permission bits, only setting them, or creating the directory when it is
// missing, all from the descriptors of the resolved paths; and lastslash,
// which finds the parent of an absolute path.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "accountLookup.h"
#include "homeDir.h"
#include "homeLock.h"
#include "madeDir.h"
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
    kMoveFailedBecause,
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
    {.debug = "1 - Execution of mv failed\n", .code = ProviderError::fileSystem,
     .message = "1 - Execution of mv failed", .function = kFunction},
    {.debug = "2 - Execution of mv failed (2)\n", .code = ProviderError::fileSystem,
     .message = "2 - Execution of mv failed", .function = kFunction},
    {.debug = "3 - Execution of mv failed (2)\n", .code = ProviderError::fileSystem,
     .message = "3 - Execution of mv failed", .function = kFunction},
    // The same row, its cause named in the log first.
    {.debug = "3 - Execution of mv failed (2)\n", .code = ProviderError::fileSystem,
     .message = "3 - Execution of mv failed", .function = kFunction, .logDetail = "Could not move %s",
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
    if (dir && ::fchmod(dir.get(), info.permissions) == 0) return 0;
    report(kSamePathMode);
    return -1;
}

// How the move program names an object: through the descriptor of the
// directory that holds it, so it resolves no name again.
std::string operand(int dir, const char *name) { return "/proc/self/fd/" + std::to_string(dir) + "/" + name; }

int runMove(int fromDir, const char *fromName, int toDir, const char *toName, const move::RunAs *as = nullptr) {
    move::Outcome moved =
        move::runMove(operand(fromDir, fromName).c_str(), operand(toDir, toName).c_str(), fromDir, toDir, as);
    switch (moved.ended) {
    case move::Ended::notStarted: report(kForkFailed); return -1;
    case move::Ended::notLearnt: report(kWaitFailed); return -1;
    case move::Ended::exited: break;
    }
    if (moved.status == 0) return 0;
    report(kMoveFailed);
    return -1;
}

// The failure of a move whose cause is the system's: the log names the two
// paths and the reason.
void reportMoveFailed(const char *from, const char *to, int error) {
    std::string cause = std::string(from) + " to " + to + ": " + std::strerror(error);
    report(kMoveFailedBecause, cause.c_str());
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
// link: the directory that was put there, `moved`, or nothing.
UniqueFd openMoved(const guard::Resolved &target, const struct stat &moved) noexcept {
    UniqueFd dir(::openat(target.dir.get(), target.name(), walk::kDirOpenFlags));
    struct stat st;
    if (!dir || ::fstat(dir.get(), &st) != 0 || !walk::sameObject(st, moved)) return UniqueFd();
    return dir;
}

// ---- a move across file systems -------------------------------------------------
// The move program copies there, naming every object again by path as it
// goes, and a user who may change those names would have root's copy write
// anywhere and read anything. So it runs as the home's owner, between two
// directories of this move's own: the home is renamed into one beside it,
// the program moves it into one beside the target, and root renames it
// from there into place. Root acts only by descriptor, on one checked
// entry of a directory it has taken back from the owner.

// A directory of one move's own beside `beside` in `parent`: made here,
// root's and closed (0700) until it is given to the home's owner, checked
// as the directory just made and held by descriptor. Its name holds the
// process's number and a random part, so none can foresee it. What it
// still holds at the end stays with it; an empty one is removed.
class Staging {
public:
    Staging() = default;
    Staging(const Staging &) = delete;
    Staging &operator=(const Staging &) = delete;
    ~Staging() { remove(); }

    bool make(int parent, const char *beside) {
        unsigned random;
        if (::getrandom(&random, sizeof random, 0) != sizeof random) return false;
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".move-%ld-%08x", static_cast<long>(::getpid()), random);
        // The home's name, shortened so that the whole fits a name's room.
        name_ = "." + std::string(beside).substr(0, 200) + suffix;
        parent_ = parent;
        // Only a directory of its own will do, with its mode exact.
        return makeDirAt(parent, name_.c_str(), 0700, IfThere::refuse, dir_) == MadeDir::made;
    }
    int fd() const noexcept { return dir_.get(); }
    bool giveTo(uid_t uid, gid_t gid) const noexcept { return ::fchown(dir_.get(), uid, gid) == 0; }
    // From here on only root may change what it holds.
    bool takeBack() const noexcept { return ::fchown(dir_.get(), 0, 0) == 0 && ::fchmod(dir_.get(), 0700) == 0; }

private:
    // Only while the name is still this directory's, and only when empty.
    void remove() noexcept {
        struct stat st, atName;
        if (dir_ && ::fstat(dir_.get(), &st) == 0 &&
            ::fstatat(parent_, name_.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 && walk::sameObject(st, atName))
            (void)::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
    }

    int parent_ = -1;
    std::string name_;
    UniqueFd dir_;
};

// Renames the entry `name` of `from` to `toName` of `to`, never over an
// object there, when it is `expected`; an entry that turns out to be
// another object once renamed goes back.
bool moveEntry(int from, const char *name, int to, const char *toName, const struct stat &expected) noexcept {
    struct stat st;
    if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !walk::sameObject(st, expected) ||
        ::renameat2(from, name, to, toName, RENAME_NOREPLACE) != 0)
        return false;
    if (::fstatat(to, toName, &st, AT_SYMLINK_NOFOLLOW) == 0 && walk::sameObject(st, expected)) return true;
    (void)::renameat2(to, toName, from, name, RENAME_NOREPLACE);
    return false;
}

// The owner's supplementary groups, looked up by the owner's name; none
// for an owner without one.
std::vector<gid_t> ownerGroups(uid_t uid, gid_t gid) {
    AccountEntry<struct passwd> held;
    struct passwd *found = nullptr;
    auto byUid = [uid](struct passwd *p, char *b, std::size_t n, struct passwd **r) {
        return ::getpwuid_r(uid, p, b, n, r);
    };
    switch (lookUpAccount(_SC_GETPW_R_SIZE_MAX, byUid, held, &found)) {
    case Lookup::found: break;
    case Lookup::notFound: return {};
    case Lookup::outOfMemory: throw std::bad_alloc();
    }
    std::vector<gid_t> groups(32);
    for (;;) {
        int n = static_cast<int>(groups.size());
        if (::getgrouplist(found->pw_name, gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            return groups;
        }
        groups.resize(std::max(static_cast<std::size_t>(n), groups.size() * 2));
    }
}

// The moved directory in `in`, taken from there into place when it is a
// directory of the owner's; `moved` is told what was put in place.
bool putInPlace(const Staging &in, const guard::Resolved &to, uid_t owner, struct stat &moved) noexcept {
    UniqueFd dir(::openat(in.fd(), to.name(), walk::kDirOpenFlags));
    return dir && ::fstat(dir.get(), &moved) == 0 && moved.st_uid == owner &&
           moveEntry(in.fd(), to.name(), to.dir.get(), to.name(), moved);
}

int moveAcross(const HomeDirInfo &info, const guard::Resolved &from, const struct stat &home,
               const guard::Resolved &to, const char *target) {
    // A home of root's has no one else to run the copy as.
    if (home.st_uid == 0) {
        report(kMoveFailed);
        return -1;
    }
    std::vector<gid_t> groups = ownerGroups(home.st_uid, home.st_gid);
    const move::RunAs owner{home.st_uid, home.st_gid, groups.data(), groups.size()};
    Staging out, in;
    if (!out.make(from.dir.get(), from.name()) ||
        !moveEntry(from.dir.get(), from.name(), out.fd(), from.name(), home)) {
        report(kMoveFailed);
        return -1;
    }
    // Whatever stops the move, the home goes back to its name if it is
    // still whole where it waited.
    ScopeExit putBack([&] {
        if (out.takeBack()) (void)moveEntry(out.fd(), from.name(), from.dir.get(), from.name(), home);
    });
    if (!in.make(to.dir.get(), to.name()) || !out.giveTo(owner.uid, owner.gid) || !in.giveTo(owner.uid, owner.gid)) {
        report(kMoveFailed);
        return -1;
    }
    int moveResult = runMove(out.fd(), from.name(), in.fd(), to.name(), &owner);
    if (!in.takeBack() || !out.takeBack()) {
        if (moveResult == 0) report(kMoveFailed);
        return -1;
    }
    if (moveResult != 0) return -1;
    struct stat moved;
    if (!putInPlace(in, to, owner.uid, moved)) {
        report(kMoveFailed);
        return -1;
    }
    putBack.cancel();
    UniqueFd dir = openMoved(to, moved);
    if (dir && ::fchmod(dir.get(), info.permissions) == 0) return 0;
    report(kMovedMode, target);
    return -1;
}

// The home and the target as they stand: the home opened (one that is not
// a directory is refused; one that is missing, or whose path the
// resolution did not reach, leaves `home` closed, to fail as the move
// would), and nothing at the target's name.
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
    // Without the home in hand the move program is never started: the names
    // it would be given lead through whatever now stands in the path (a link
    // planted in a component that was missing), not to the home.
    if (!home) {
        reportMoveFailed(info.pathName, target, ENOENT);
        return -1;
    }
    // Both names are held to the end, and looked at afresh: a home moved or
    // removed meanwhile is not there to move, a target made meanwhile is
    // there already.
    homelock::Held lock;
    if (!lock.take({{current.dir.get(), &current.dirStat, current.name()}, {to.dir.get(), &to.dirStat, to.name()}})) {
        reportMoveFailed(info.pathName, target, EBUSY);
        return -1;
    }
    if (examine(current, guard::Outcome::reached, to, guard::Outcome::reached, target, home, homeStat) != 0) return -1;
    if (!home) {
        reportMoveFailed(info.pathName, target, ENOENT);
        return -1;
    }
    int renamed = renameHome(current, homeStat, to);
    if (renamed == EXDEV) return moveAcross(info, current, homeStat, to, target);
    if (renamed != 0) {
        reportMoveFailed(info.pathName, target, renamed);
        return -1;
    }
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
