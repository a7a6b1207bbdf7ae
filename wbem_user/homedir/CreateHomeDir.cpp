// CreateHomeDir.cpp: making a new home directory: directories with exact
// permission bits, the skeleton copy, the ownership change, and the
// thread-specific keys that carry the walks' context.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "homeDir.h"
#include "pathGuard.h"
#include "report.h"
#include "resources.h"
#include "treeWalk.h"

namespace {

pthread_key_t destDirKey;
pthread_key_t srcDirLengthKey;
pthread_key_t userIDKey;
pthread_key_t groupIDKey;

constexpr mode_t kFallbackMode = 0755;
constexpr mode_t kClosedHomeMode = 0700; // the new home until its final mode
constexpr std::size_t kCopyChunk = 8192;
constexpr std::size_t kGroupBufferFallback = 16384;
constexpr std::size_t kGroupBufferLimit = std::size_t{1} << 24;
constexpr int kAncestorLimit = 4096;

// ---- reports ------------------------------------------------------------------

enum Failure : std::size_t {
    kMkdirFailed,
    kDestNotSet,
    kCopyOutOfMemory,
    kChownOutOfMemory,
    kPathNull,
    kPathExists,
    kCreateOutOfMemory,
    kHomeMode,
    kSkeletonMissing,
    kSkeletonUnreadable,
    kInsideSkeleton,
    kChownFailed,
    kFailureCount
};

constexpr FailureRow kFailures[] = {
    {.debug = "Failed to make directory\n", .code = ProviderError::fileSystem, .message = "Failed to make directory",
     .function = "mkDirWithPerms", .logDetail = "Directory could not be created: %s.", .logFirst = true},
    {.debug = "Destination directory is not set\n", .code = ProviderError::fileSystem,
     .message = "Destination directory is not set", .function = "copyDirObj"},
    {.debug = "Out of memory\n", .code = ProviderError::outOfMemory, .message = "Out of memory",
     .function = "copyDirObj"},
    {.debug = "Out of memory\n", .code = ProviderError::outOfMemory, .message = "Out of memory",
     .function = "chownDirBranch"},
    {.debug = "pathName is NULL\n", .code = ProviderError::invalidParameter, .message = "pathName is NULL",
     .function = "performCreateHomeDir"},
    {.debug = "Directory path already exists\n", .code = ProviderError::invalidParameter,
     .message = "Directory path already exists", .function = "performCreateHomeDir"},
    {.debug = "Out of memory\n", .code = ProviderError::outOfMemory, .message = "Out of memory",
     .function = "performCreateHomeDir"},
    {.debug = "Failed to set permissions on new directory\n", .code = ProviderError::fileSystem,
     .message = "Failed to set permissions on new directory", .function = "performCreateHomeDir"},
    // The rows below stop a creation whose home is made already: each records
    // an exception, so that the caller never takes the home for created, and
    // keeps the log entry (if any) it has always written.
    {.code = ProviderError::fileSystem, .message = "Skeleton directory not found", .function = "copyDirBranch"},
    {.code = ProviderError::fileSystem, .message = "Error reading skeleton directory (path written to log file)",
     .function = "copyDirBranch", .logDetail = "Error reading %s"},
    {.code = ProviderError::fileSystem,
     .message = "Destination lies inside the skeleton directory (path written to log file)",
     .function = "copyDirBranch", .logDetail = "Destination %s lies inside the skeleton directory"},
    {.code = ProviderError::fileSystem, .message = "Failed to change owner of new directory (path written to log file)",
     .function = "chownDirBranch", .logDetail = "Can't chown the directory: %s"},
};
static_assert(std::size(kFailures) == kFailureCount);

void report(Failure failure, const char *arg = nullptr) noexcept { reportFailure(kFailures[failure], arg); }

// The formats of the failures reported on the standard error entry alone.
constexpr const char kChmodAfterMkdirDetail[] = "Directory permissions could not be set for %s.";
constexpr const char kOpenSkipDetail[] = "An error occurred opening %s. Skipping file.";
constexpr const char kWriteSkipDetail[] = "An error occurred writing to %s. Skipping file.";
constexpr const char kModeUnknownDetail[] = "Could not discern permissions for %s. Using default permissions of 755.";
constexpr const char kGroupNotFoundDetail[] = "Group ID not found: %s";
constexpr const char kChownInvalidDetail[] = "Can't chown: %s - Invalid file or directory?";

// The skeleton's init files and the dot-file names they are given, in order.
struct InitFileRename {
    const char *from;
    const char *to;
    FailureRow failure;
};
constexpr InitFileRename kInitFileRenames[] = {
    {.from = "local.login", .to = ".login",
     .failure = {.debug = "Failed to rename .login\n", .code = ProviderError::fileSystem,
                 .message = "Failed to rename .login", .function = "performCreateHomeDir"}},
    {.from = "local.profile", .to = ".profile",
     .failure = {.debug = "Failed to rename .profile\n", .code = ProviderError::fileSystem,
                 .message = "Failed to rename .profile", .function = "performCreateHomeDir"}},
    {.from = "local.cshrc", .to = ".cshrc",
     .failure = {.debug = "Failed to rename .cshrc\n", .code = ProviderError::fileSystem,
                 .message = "Failed to rename .cshrc", .function = "performCreateHomeDir"}},
};

// ---- the walks' per-thread context ----------------------------------------------

void setCopyContext(const char *destination, const std::size_t *sourceLength) noexcept {
    pthread_setspecific(destDirKey, destination);
    pthread_setspecific(srcDirLengthKey, sourceLength);
}
const char *destinationDir() noexcept { return static_cast<const char *>(pthread_getspecific(destDirKey)); }
const std::size_t *sourceDirLength() noexcept {
    return static_cast<const std::size_t *>(pthread_getspecific(srcDirLengthKey));
}

// False when a slot could not be set; the walk must then not start, since
// its visits would find no ids.
bool setOwnerContext(const uid_t *owner, const gid_t *group) noexcept {
    return pthread_setspecific(userIDKey, owner) == 0 && pthread_setspecific(groupIDKey, group) == 0;
}
uid_t ownerId() noexcept { return *static_cast<const uid_t *>(pthread_getspecific(userIDKey)); }
gid_t groupId() noexcept { return *static_cast<const gid_t *>(pthread_getspecific(groupIDKey)); }

// ---- giving the copy away as it is made -----------------------------------------

enum class GroupLookup { found, notFound, outOfMemory };

// The new home is root's and closed to everyone else while the copy runs, so
// the copy gives each object to the user through the descriptor it made the
// object with, once the object is filled; no one can reach any of them
// before the home itself is given away, last. The ownership walk after the
// copy gives what the copy did not (what it did not make, or failed to
// give) and reports as it always has. The group is looked up before the
// copy; when the lookup has something to report, the copy gives nothing and
// the walk reports it in the creation's own order.
struct Handover {
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    GroupLookup lookup = GroupLookup::notFound;
    bool gaveAny = false; // something below the home is the user's
};

// A failure is passed over: the object is still root's, and the walk finds it.
void giveAway(int fd, Handover *h) noexcept {
    if (h && h->lookup == GroupLookup::found && ::fchown(fd, h->owner, h->group) == 0) h->gaveAny = true;
}

// Whether the object already has the ids the walk would give it; -1 (leave
// it unchanged) matches any.
bool alreadyGiven(const struct stat &st, uid_t owner, gid_t group) noexcept {
    return (owner == static_cast<uid_t>(-1) || st.st_uid == owner) &&
           (group == static_cast<gid_t>(-1) || st.st_gid == group);
}

// ---- directories ------------------------------------------------------------------

// mkDirWithPerms for a directory of the copy, made relative to its open
// parent; the new directory is opened without following links, so `made`
// is the directory the walk goes on into.
int mkDirWithPermsAt(int dirFd, const char *name, const char *path, mode_t mode, UniqueFd &made) noexcept {
    if (::mkdirat(dirFd, name, mode & 07777) == 0) {
        made.reset(::openat(dirFd, name, walk::kDirOpenFlags));
        if (!made) {
            report(kMkdirFailed, path);
            return -1;
        }
        if (::fchmod(made.get(), mode & 07777) != 0) logStandardError(kChmodAfterMkdirDetail, path);
        return 0;
    }
    if (errno != EEXIST) {
        report(kMkdirFailed, path);
        return -1;
    }
    // A directory already there is taken as it is; anything else, a link
    // included, stops the copy.
    made.reset(::openat(dirFd, name, walk::kDirOpenFlags));
    if (made) return 0;
    report(kMkdirFailed, path);
    return -1;
}

void logModeNotSet(const char *path) { logStandardError(kChmodAfterMkdirDetail, path); }

// Makes the last directory of a resolution whose parent is reached, with
// exactly `mode`; one that appeared meanwhile is taken when it is a
// directory. `path` names it in the reports.
int makeLastDir(const guard::Resolved &r, const char *path, mode_t mode) {
    if (::mkdirat(r.dir.get(), r.name(), mode) != 0) {
        if (errno != EEXIST) {
            report(kMkdirFailed, path);
            return -1;
        }
        UniqueFd there(::openat(r.dir.get(), r.name(), walk::kDirOpenFlags));
        return there ? 0 : -1;
    }
    UniqueFd made;
    if (!guard::openMadeDir(r.dir.get(), r.name(), made)) {
        report(kMkdirFailed, path);
        return -1;
    }
    if (::fchmod(made.get(), mode) != 0) logModeNotSet(path);
    return 0;
}

int mkDirWithMatchingPerms(int sourceFd, const char *sourcePath, int destDirFd, const char *name,
                           const char *destPath, UniqueFd &made) noexcept {
    struct stat st;
    mode_t mode = kFallbackMode;
    if (::fstat(sourceFd, &st) == 0) mode = st.st_mode;
    else logStandardError(kModeUnknownDetail, sourcePath);
    return mkDirWithPermsAt(destDirFd, name, destPath, mode, made);
}

// ---- files ----------------------------------------------------------------------------

// Writes all n bytes, continuing after short writes and interruptions.
int writeAll(int fd, const char *buf, std::size_t n) noexcept {
    while (n > 0) {
        ssize_t done = ::write(fd, buf, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return -1;
        buf += done;
        n -= static_cast<std::size_t>(done);
    }
    return 0;
}

// How far a template is trusted, for one of its directories. A template
// that root owns and keeps where no one else may change it is copied whole;
// anything else only as far as its owner (the first owner other than root
// met on the way down, or no one) could read it, so that a copy never hands
// the user what the template's keeper could not read.
struct TemplateTrust {
    bool rootsOwn;
    uid_t owner;
};

constexpr TemplateTrust kRootsOwn{true, 0};

// Whether root alone may change what a directory holds.
bool keptByRoot(const struct stat &st) noexcept {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The trust of a directory of the template, from the trust of the one
// holding it. A sticky directory is no excuse here: anyone may still add
// entries to it, a hard link to a root-only file among them.
TemplateTrust trustBelow(const TemplateTrust &above, const struct stat &dir) noexcept {
    if (above.rootsOwn && keptByRoot(dir)) return kRootsOwn;
    if (!above.rootsOwn && above.owner != static_cast<uid_t>(-1)) return above;
    return {false, dir.st_uid != 0 ? dir.st_uid : static_cast<uid_t>(-1)};
}

// The trust of the directory the template is kept in. Only the template's
// name in it matters, and in a sticky directory of root's (a shared /tmp)
// no one but root may replace a template that root owns.
TemplateTrust trustOfHolder(const struct stat &holder) noexcept {
    if (holder.st_uid == 0 && (holder.st_mode & S_ISVTX)) return kRootsOwn;
    return trustBelow(kRootsOwn, holder);
}

// Whether the copy may hand an object of a directory of that trust over to
// the user.
bool mayHandOver(const struct stat &st, const TemplateTrust &trust) noexcept {
    if (trust.rootsOwn) return true;
    // A file with another link may be any file of the same file system,
    // hard-linked in by whoever may write the template.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return false;
    if (st.st_uid == trust.owner) return true;
    mode_t world = S_ISDIR(st.st_mode) ? (S_IROTH | S_IXOTH) : S_IROTH;
    return (st.st_mode & world) == world;
}

// Opens a file of the template for reading only when it is a regular file,
// into `in`, with its status in `st`. The name is first pinned with O_PATH,
// which runs no device's open handler and waits on no FIFO, so whatever was
// put in the file's place after the listing is examined without being
// opened; only a regular file is then opened through the pinned descriptor,
// and must still be that file.
bool openRegularFile(int dirFd, const char *name, UniqueFd &in, struct stat &st) noexcept {
    UniqueFd pinned(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!pinned || ::fstat(pinned.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char self[sizeof "/proc/self/fd/" + 3 * sizeof(int)];
    snprintf(self, sizeof self, "/proc/self/fd/%d", pinned.get());
    in.reset(::open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    return in && ::fstat(in.get(), &opened) == 0 && walk::sameObject(opened, st);
}

// Copies one regular file between two open directories. `knownType` is the
// object's type when the walk knows it (0 when not); nothing but a regular
// file is ever opened for reading. The copy is made new (never through a
// name that is there already) and without set-id bits, since root owns it
// until it is given away. Every failure is logged and passed over: 0 always.
int copyFileAt(int srcDir, const char *srcName, const char *srcPath, int dstDir, const char *dstName,
               const char *dstPath, mode_t knownType, const TemplateTrust &trust,
               Handover *handover = nullptr) noexcept {
    UniqueFd in;
    struct stat st;
    if ((knownType != 0 && !S_ISREG(knownType)) || !openRegularFile(srcDir, srcName, in, st) ||
        !mayHandOver(st, trust)) {
        logStandardError(kOpenSkipDetail, srcPath);
        return 0;
    }
    mode_t mode = st.st_mode & 07777 & ~(S_ISUID | S_ISGID);
    UniqueFd out(::openat(dstDir, dstName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) {
        logStandardError(kWriteSkipDetail, dstPath);
        return 0;
    }
    char buf[kCopyChunk];
    bool failed = false;
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        if (writeAll(out.get(), buf, static_cast<std::size_t>(n)) != 0) {
            failed = true;
            break;
        }
    }
    (void)::fchmod(out.get(), mode);
    giveAway(out.get(), handover);
    if (::close(out.release()) != 0) failed = true;
    if (failed) logStandardError(kWriteSkipDetail, dstPath);
    return 0;
}

// ---- skeleton copy ----------------------------------------------------------------

// What the copy walk tells copyDirObj: the source object's position, the
// destination directory matching its directory, and a slot for the
// destination directory made for it.
struct CopyPos {
    walk::WalkPos source;
    int destDirFd = -1;
    UniqueFd made;
    const TemplateTrust *trust = &kRootsOwn; // of the source object's directory
    Handover *handover = nullptr;
};

// Visits one object of the skeleton walk, pre-order. The destination text and
// the source length come from this thread's slots.
int copyDirObj(const char *path, const struct stat *st, int type, CopyPos *pos) noexcept {
    const char *dest = destinationDir();
    const std::size_t *sourceLength = sourceDirLength();
    if (!dest || !*dest || !sourceLength || *sourceLength == 0 || (type == FTW_D && pos->destDirFd < 0)) {
        report(kDestNotSet);
        return -1;
    }
    const char *rest = path + *sourceLength;
    if (!*rest) return 0; // the source itself: the destination exists already
    std::size_t destLength = strlen(dest);
    std::size_t restLength = strlen(rest);
    std::unique_ptr<char[]> destPath(new (std::nothrow) char[destLength + restLength + 1]);
    if (!destPath) {
        report(kCopyOutOfMemory);
        return -1;
    }
    memcpy(destPath.get(), dest, destLength);
    memcpy(destPath.get() + destLength, rest, restLength + 1);
    switch (type) {
    case FTW_F:
        return copyFileAt(pos->source.dirFd, pos->source.name, path, pos->destDirFd, pos->source.name, destPath.get(),
                          st->st_mode & S_IFMT, *pos->trust, pos->handover);
    case FTW_D:
        return mkDirWithMatchingPerms(pos->source.objectFd, path, pos->destDirFd, pos->source.name, destPath.get(),
                                      pos->made);
    case FTW_DNR:
    case FTW_NS:
        report(kSkeletonUnreadable, path);
        return -1;
    default:
        return 0; // a link is passed over; its target may lie anywhere
    }
}

// Whether the directory open as destFd is the source directory or lies below
// it; too deep a destination to tell counts as inside.
bool liesInside(int destFd, const struct stat &source) noexcept {
    struct stat st;
    if (::fstat(destFd, &st) != 0) return false;
    UniqueFd up;
    int at = destFd;
    for (int i = 0; i < kAncestorLimit; ++i) {
        if (walk::sameObject(st, source)) return true;
        UniqueFd parent(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat next;
        if (!parent || ::fstat(parent.get(), &next) != 0) return false;
        if (walk::sameObject(next, st)) return false; // the root
        up = std::move(parent);
        at = up.get();
        st = next;
    }
    return true;
}

// Whether a directory of the template may be entered and copied; one that
// may not is passed over with the entry of a file that cannot be opened.
bool mayEnter(int dirFd, const char *path, const TemplateTrust &trust, TemplateTrust &below) noexcept {
    struct stat st;
    if (trust.rootsOwn) {
        if (::fstat(dirFd, &st) == 0) below = trustBelow(trust, st);
        else below = {false, static_cast<uid_t>(-1)}; // no status: trusted no further
        return true;
    }
    if (::fstat(dirFd, &st) == 0 && mayHandOver(st, trust)) {
        below = trust;
        return true;
    }
    logStandardError(kOpenSkipDetail, path);
    return false;
}

// The walk below the source root, pre-order, the destination chain kept in
// step with the source chain, and each source level with its trust. A
// directory is given away once its last entry is copied, through the
// descriptor it was made with; the root is not: the home goes last.
int copyBelow(walk::DirChain &source, walk::DirChain &dest, std::vector<TemplateTrust> &trust, Handover *handover) {
    for (;;) {
        walk::DirEntry entry;
        if (!source.next(entry)) {
            if (source.depth() == 1) return 0;
            giveAway(dest.fd(), handover);
            source.pop();
            dest.pop();
            trust.pop_back();
            continue;
        }
        int srcFd = source.fd();
        int dstFd = srcFd < 0 ? -1 : dest.fd();
        if (dstFd < 0) {
            report(kSkeletonUnreadable, source.path().c_str());
            return -1;
        }
        const char *path = source.childPath(entry.name);
        struct stat st = {};
        UniqueFd dir;
        int type = walk::classifyEntry(srcFd, entry, dir, &st.st_mode);
        if (type == walk::kGone) continue;
        TemplateTrust below = trust.back();
        if (type == FTW_D && !mayEnter(dir.get(), path, trust.back(), below)) continue;
        CopyPos pos{{srcFd, entry.name, dir.get()}, dstFd, {}, &trust.back(), handover};
        if (copyDirObj(path, &st, type, &pos) != 0) return -1;
        if (type != FTW_D) continue;
        // The destination first: entering the source reads a listing that
        // moves the entry's name.
        if (dest.push(entry.name, std::move(pos.made)) != 0 || source.push(entry.name, std::move(dir)) != 0) {
            report(kSkeletonUnreadable, path);
            return -1;
        }
        trust.push_back(below);
    }
}

// Opens the source root as the walk reports it: a directory, or the type of
// what stands there; -1 when the copy cannot start. Its path is resolved
// safely, so a link that a user planted above it never leads the copy
// elsewhere. A template that this process may not read is an unreadable
// directory, which copies nothing; a missing one stops the copy silently;
// any other failure to reach, open or examine it stops the copy, logged.
// `kept` is the status of the directory that holds it.
int openSourceRoot(const char *source, UniqueFd &root, struct stat &st, struct stat &kept) {
    guard::Resolved r;
    guard::Outcome outcome = guard::resolve(source, r);
    kept = r.dirStat;
    int err = r.error;
    if (outcome == guard::Outcome::reached) {
        root.reset(::openat(r.dir.get(), r.name(), walk::kDirOpenFlags));
        if (root && ::fstat(root.get(), &st) == 0) return FTW_D;
        err = errno;
        if (!root && (err == ENOTDIR || err == ELOOP) && ::fstatat(r.dir.get(), r.name(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return S_ISLNK(st.st_mode) ? FTW_SL : FTW_F;
    }
    if (outcome == guard::Outcome::missing || outcome == guard::Outcome::notDir || err == ENOENT) {
        report(kSkeletonMissing);
        return -1;
    }
    if (outcome != guard::Outcome::unsafe && err == EACCES) return FTW_DNR;
    report(kSkeletonUnreadable, source);
    return -1;
}

// Copies the template into the new home open as destFd; `destination` names
// it in the reports. With a handover the copy gives each object away as it
// is made.
int copyDirBranch(const char *source, int destFd, const char *destination, Handover *handover) noexcept {
    try {
        std::string src(source);
        while (src.size() > 1 && src.back() == '/') src.pop_back();
        std::size_t length = src.size();
        UniqueFd root;
        struct stat st {}, kept {};
        int type = openSourceRoot(src.c_str(), root, st, kept);
        if (type < 0) return -1;
        UniqueFd dest(::openat(destFd, ".", walk::kDirOpenFlags));
        if (!dest) {
            report(kDestNotSet); // the new directory cannot be examined
            return -1;
        }
        if (type == FTW_D && liesInside(dest.get(), st)) {
            report(kInsideSkeleton, destination);
            return -1;
        }
        setCopyContext(destination, &length);
        ScopeExit clear([] { setCopyContext(nullptr, nullptr); });
        CopyPos pos{{AT_FDCWD, src.c_str(), root.get()}, dest.get(), {}};
        if (copyDirObj(src.c_str(), &st, type, &pos) != 0) return -1;
        if (type != FTW_D) return 0;
        std::vector<TemplateTrust> trust{trustBelow(trustOfHolder(kept), st)};
        if (!mayHandOver(st, trust.back())) { // a directory its keeper could not read
            logStandardError(kOpenSkipDetail, src.c_str());
            return 0;
        }
        walk::DirChain sourceChain, destChain;
        if (sourceChain.start(std::move(root), src.c_str()) != 0) {
            report(kSkeletonUnreadable, src.c_str());
            return -1;
        }
        if (destChain.start(std::move(dest), destination, false) != 0) {
            report(kDestNotSet); // the new directory cannot be examined
            return -1;
        }
        return copyBelow(sourceChain, destChain, trust, handover) == 0 ? 0 : -1;
    } catch (...) {
        report(kCopyOutOfMemory);
        return -1;
    }
}

// ---- ownership --------------------------------------------------------------------

// Changes one object's owner and group through the descriptor the walk
// holds: the object itself and never what a link leads to. A non-directory
// with other hard links may be a file from outside the tree and is refused.
int chownDirObj(const char *path, const struct stat *st, int type, const walk::WalkPos *pos) noexcept {
    uid_t owner = ownerId();
    gid_t group = groupId();
    switch (type) {
    case FTW_F:
    case FTW_SL:
        if (st->st_nlink > 1) break;
        return ::fchownat(pos->objectFd, "", owner, group, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
    case FTW_D:
    case FTW_DP:
        return ::fchown(pos->objectFd, owner, group) == 0 ? 0 : -1;
    default:
        break;
    }
    logStandardError(kChownInvalidDetail, path);
    return -1;
}

// Visits an object that is not entered: a non-directory, or a directory
// that cannot be opened. One that has the ids already (the copy gave it) is
// passed over; any other is held open from its check to its change, so a
// name swapped for a hard link in between changes nothing.
int chownLeaf(const char *path, int dirFd, const char *name, int type) noexcept {
    UniqueFd object;
    struct stat st;
    if (type != FTW_DNR && ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && alreadyGiven(st, ownerId(), groupId()))
        return 0;
    if (type != FTW_DNR) {
        object.reset(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!object && errno == ENOENT) return 0;
        if (!object || ::fstat(object.get(), &st) != 0) type = FTW_NS;
    }
    walk::WalkPos pos{dirFd, name, object.get()};
    return chownDirObj(path, &st, type, &pos);
}

// The ownership walk below an open root: contents before their directory,
// so the root is given away last.
int chownBelow(walk::DirChain &chain) {
    for (;;) {
        walk::DirEntry entry;
        int dirFd = chain.fd();
        if (dirFd < 0) {
            logStandardError(kChownInvalidDetail, chain.path().c_str());
            return -1;
        }
        if (!chain.next(entry)) {
            walk::WalkPos pos{-1, chain.name(), dirFd};
            bool given = alreadyGiven(chain.stat(), ownerId(), groupId());
            if (!given && chownDirObj(chain.path().c_str(), &chain.stat(), FTW_DP, &pos) != 0) return -1;
            if (chain.depth() == 1) return 0;
            chain.pop();
            continue;
        }
        const char *path = chain.childPath(entry.name);
        UniqueFd dir;
        int type = walk::classifyEntry(dirFd, entry, dir);
        if (type == walk::kGone) continue;
        if (type != FTW_D) {
            if (chownLeaf(path, dirFd, entry.name, type) != 0) return -1;
            continue;
        }
        if (chain.push(entry.name, std::move(dir)) != 0) {
            logStandardError(kChownInvalidDetail, path);
            return -1;
        }
    }
}

// The ownership walk of the new home, from the descriptor it was made with.
int chownTree(int homeFd, const char *path) {
    // Opened anew: a duplicate would share the position of the home's listing.
    UniqueFd root(::openat(homeFd, ".", walk::kDirOpenFlags));
    if (!root) return -1;
    walk::DirChain chain;
    if (chain.start(std::move(root), path) != 0) {
        logStandardError(kChownInvalidDetail, path);
        return -1;
    }
    return chownBelow(chain);
}

// One reentrant group lookup, retried with a larger buffer while the entry
// does not fit. *found points into entry and buf, which the caller keeps.
// Returns -1 when a buffer cannot be had.
template <typename Lookup>
int lookUpGroup(Lookup lookup, struct group &entry, std::unique_ptr<char[]> &buf, std::size_t &size,
                struct group **found) noexcept {
    while (lookup(&entry, buf.get(), size, found) == ERANGE && size < kGroupBufferLimit) {
        size *= 2;
        buf.reset(new (std::nothrow) char[size]);
        if (!buf) return -1;
    }
    return 0;
}

// The group id of a group named by name, or by number when the text is
// decimal digits; -1 (groups left unchanged) when there is none.
// The group id of a group named by name, or by number when the text is
// decimal digits; *gid is -1 (groups left unchanged) unless it is found.
// Reports nothing: the creation reports the outcome where its order says.
GroupLookup findGroupId(const char *text, gid_t *gid) noexcept {
    *gid = static_cast<gid_t>(-1);
    long reported = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::size_t size = reported > 0 ? static_cast<std::size_t>(reported) : kGroupBufferFallback;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
    if (!buf) return GroupLookup::outOfMemory;
    struct group entry;
    struct group *found = nullptr;
    if (text) {
        auto byName = [text](struct group *g, char *b, std::size_t n, struct group **r) {
            return ::getgrnam_r(text, g, b, n, r);
        };
        if (lookUpGroup(byName, entry, buf, size, &found) != 0) return GroupLookup::outOfMemory;
        // The all-ones id means "no change" to chown and is no group.
        unsigned long long number = 0;
        if (!found && parseDecimal(text, static_cast<gid_t>(-1) - 1ULL, &number)) {
            auto byNumber = [number](struct group *g, char *b, std::size_t n, struct group **r) {
                return ::getgrgid_r(static_cast<gid_t>(number), g, b, n, r);
            };
            if (lookUpGroup(byNumber, entry, buf, size, &found) != 0) return GroupLookup::outOfMemory;
        }
    }
    if (!found) return GroupLookup::notFound;
    *gid = found->gr_gid;
    return GroupLookup::found;
}

// A uid missing or not a user id leaves the owners as they are rather than
// naming root.
uid_t ownerOf(const char *uid) noexcept {
    uid_t owner;
    return parseUserId(uid, &owner) ? owner : static_cast<uid_t>(-1);
}

// The ids the tree is given, looked up before the copy starts.
Handover handoverFor(const HomeDirInfo &info) noexcept {
    Handover h;
    h.lookup = findGroupId(info.primaryGroup, &h.group);
    h.owner = ownerOf(info.uid);
    return h;
}

// The ownership walk after the copy, with the ids looked up before it: what
// the lookup had to report first, then the walk of the whole tree, the home
// last. What the copy gave away already is passed over.
int chownDirBranch(HomeDirInfo info, int homeFd, Handover h) noexcept {
    if (h.lookup == GroupLookup::outOfMemory) {
        report(kChownOutOfMemory);
        return -1;
    }
    if (h.lookup == GroupLookup::notFound) logStandardError(kGroupNotFoundDetail, info.primaryGroup ? info.primaryGroup : "");
    ScopeExit clear([] { (void)setOwnerContext(nullptr, nullptr); });
    int result = -1;
    try {
        if (setOwnerContext(&h.owner, &h.group)) result = chownTree(homeFd, info.pathName);
    } catch (...) {
        result = -1;
    }
    if (result == 0) return 0;
    report(kChownFailed, info.pathName);
    return -1;
}

// A creation that fails after the copy gave objects away takes them back to
// the home's own owner and group, so that it leaves a tree that is root's,
// as a failed copy or rename always has. The home was closed to the user
// all along, so the user could reach none of them meanwhile.
void takeBack(int homeFd, const char *path, const Handover &h) noexcept {
    struct stat home;
    if (!h.gaveAny || ::fstat(homeFd, &home) != 0) return;
    ScopeExit clear([] { (void)setOwnerContext(nullptr, nullptr); });
    try {
        if (setOwnerContext(&home.st_uid, &home.st_gid)) (void)chownTree(homeFd, path);
    } catch (...) {
        // Nothing more can be done: the home stays closed to the user.
    }
}

// ---- creation ---------------------------------------------------------------------

int renameInitFiles(int homeFd) noexcept {
    for (const InitFileRename &row : kInitFileRenames) {
        if (::renameat(homeFd, row.from, homeFd, row.to) != 0 && errno != ENOENT) {
            reportFailure(row.failure);
            return -1;
        }
    }
    return 0;
}

// Makes the new home in the reached parent and opens it: it must be the
// directory just made, and it stays root's and closed to everyone else,
// group included, until its final mode is set: a set-group-id parent or a
// default ACL would otherwise open it to the parent's group meanwhile.
int makeHome(const guard::Resolved &parent, const char *path, UniqueFd &home) {
    if (::mkdirat(parent.dir.get(), parent.name(), kClosedHomeMode) != 0) {
        // Something appeared since the path was examined: never used as it is.
        report(errno == EEXIST ? kPathExists : kMkdirFailed, path);
        return -1;
    }
    if (!guard::openMadeDir(parent.dir.get(), parent.name(), home)) {
        report(kMkdirFailed, path);
        return -1;
    }
    if (::fchmod(home.get(), kClosedHomeMode) != 0) logModeNotSet(path);
    return 0;
}

// Resolves the new home's path and makes its missing parents; a path that
// names something already, or that cannot be examined or resolved safely,
// takes the row of a path that exists.
int makeHomeParent(const char *path, guard::Resolved &parent) {
    guard::Outcome outcome = guard::resolve(path, parent);
    struct stat st;
    bool missing = outcome == guard::Outcome::missing ||
                   (outcome == guard::Outcome::reached && parent.rest.size() == 1 &&
                    ::fstatat(parent.dir.get(), parent.name(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT);
    if (!missing) {
        report(kPathExists);
        return -1;
    }
    return makeParents(parent, kMadeParentMode);
}

const char *chooseSkeleton(char *initFilePath) noexcept {
    if (!initFilePath) return kDefaultSkeleton;
    char *trimmed = SkipLeadingWhiteSpace(initFilePath);
    StripTrailingWhiteSpace(trimmed);
    return *trimmed ? trimmed : kDefaultSkeleton;
}

int createHome(HomeDirInfo info) {
    guard::Resolved parent;
    UniqueFd home;
    if (makeHomeParent(info.pathName, parent) != 0 || makeHome(parent, info.pathName, home) != 0) return -1;
    Handover handover = handoverFor(info);
    if (copyDirBranch(chooseSkeleton(info.initFilePath), home.get(), info.pathName, &handover) != 0 ||
        renameInitFiles(home.get()) != 0) {
        takeBack(home.get(), info.pathName, handover);
        return -1;
    }
    if (chownDirBranch(info, home.get(), handover) != 0) return -1;
    // The final mode comes last, once the tree is the user's.
    if (::fchmod(home.get(), info.permissions) != 0) {
        report(kHomeMode);
        return -1;
    }
    return 0;
}

} // namespace

int makeParents(guard::Resolved &r, mode_t mode) noexcept {
    std::string failed;
    try {
        if (guard::makeMissingParents(r, mode, logModeNotSet, failed) == 0) return 0;
    } catch (...) {
        failed = r.text();
    }
    report(kMkdirFailed, failed.c_str());
    return -1;
}

int makeDirAndParents(const char *path, mode_t mode, mode_t parentMode) noexcept {
    if (!*path) return -1;
    try {
        guard::Resolved r;
        guard::Outcome outcome = guard::resolveDir(path, r);
        if (outcome == guard::Outcome::reached) return 0;
        if (outcome == guard::Outcome::notDir) return -1; // an object that is no directory stands in the way
        if (outcome != guard::Outcome::missing) {
            report(kMkdirFailed, path);
            return -1;
        }
        if (makeParents(r, parentMode) != 0) return -1;
        return makeLastDir(r, r.text().c_str(), mode);
    } catch (...) {
        report(kMkdirFailed, path);
        return -1;
    }
}

void homeDirInit() noexcept {
    pthread_key_create(&destDirKey, nullptr);
    pthread_key_create(&srcDirLengthKey, nullptr);
    pthread_key_create(&userIDKey, nullptr);
    pthread_key_create(&groupIDKey, nullptr);
}

void homeDirFini() noexcept {
    pthread_key_delete(groupIDKey);
    pthread_key_delete(userIDKey);
    pthread_key_delete(srcDirLengthKey);
    pthread_key_delete(destDirKey);
}

int mkDirAndParents(char *path, mode_t mode) noexcept { return makeDirAndParents(path, mode, mode); }

int copyFile(const char *source, const char *destination) noexcept {
    return copyFileAt(AT_FDCWD, source, source, AT_FDCWD, destination, destination, 0, kRootsOwn);
}

bool parseDecimal(const char *text, unsigned long long max, unsigned long long *value) noexcept {
    if (*text == '\0') return false;
    unsigned long long result = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
        unsigned digit = static_cast<unsigned>(*text - '0');
        if (digit > max || result > (max - digit) / 10) return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

bool parseUserId(const char *text, uid_t *uid) noexcept {
    unsigned long long value = 0;
    if (!text || !parseDecimal(SkipLeadingWhiteSpace(text), static_cast<uid_t>(-1) - 1ULL, &value)) return false;
    *uid = static_cast<uid_t>(value);
    return true;
}

int performCreateHomeDir(HomeDirInfo info) noexcept {
    if (!info.pathName || !*info.pathName) {
        report(kPathNull);
        return -1;
    }
    try {
        return createHome(info);
    } catch (...) {
        report(kCreateOutOfMemory);
        return -1;
    }
}
