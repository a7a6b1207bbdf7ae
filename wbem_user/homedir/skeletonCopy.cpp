// skeletonCopy.cpp: the copy of a template into a new home: the trust a
// template earns from who keeps it, the walk that keeps the destination in
// step with the source, and the byte copy of each regular file.
#include "skeletonCopy.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dataCopy.h"
#include "homeDir.h"
#include "madeDir.h"
#include "pathGuard.h"
#include "report.h"
#include "resources.h"
#include "treeWalk.h"

namespace skeleton {
namespace {

using ownership::Handover;
using ownership::giveAway;

pthread_key_t destDirKey;
pthread_key_t srcDirLengthKey;

constexpr int kAncestorLimit = 4096;
constexpr std::size_t kClimbPerOpen = 256;

enum Failure : std::size_t {
    kDestNotSet,
    kCopyOutOfMemory,
    kSkeletonMissing,
    kSkeletonUnreadable,
    kInsideSkeleton,
    kFailureCount
};

constexpr FailureRow kFailures[] = {
    {.debug = "Destination directory is not set\n", .code = ProviderError::fileSystem,
     .message = "Destination directory is not set", .function = "copyDirObj"},
    {.debug = "Out of memory\n", .code = ProviderError::outOfMemory, .message = "Out of memory",
     .function = "copyDirObj"},
    // The rows below stop a creation whose home is made already: each records
    // an exception, so that the caller never takes the home for created, and
    // keeps the log entry (if any) it has always written.
    {.code = ProviderError::fileSystem, .message = "Skeleton directory not found", .function = "copyDirBranch"},
    {.code = ProviderError::fileSystem, .message = "Error reading skeleton directory (path written to log file)",
     .function = "copyDirBranch", .logDetail = "Error reading %s"},
    {.code = ProviderError::fileSystem,
     .message = "Destination lies inside the skeleton directory (path written to log file)",
     .function = "copyDirBranch", .logDetail = "Destination %s lies inside the skeleton directory"},
};
static_assert(std::size(kFailures) == kFailureCount);

void report(Failure failure, const char *arg = nullptr) noexcept { reportFailure(kFailures[failure], arg); }

// The formats of the skip entries, reported on the standard error entry alone,
// are the contract's (kOpenSkipDetail, kWriteSkipDetail). Beside them the copy
// reports each object it does not take as it is, and at its end what it made
// (reportObject, reportObjects): the object manager counts from those rather
// than walk the template and the new home again.
constexpr const char kReportedBy[] = "copyDirBranch";

// What a copy made: the files and directories that stand in the new home,
// a file not written in full included, and the bytes of the files.
struct CopyTally {
    std::uint64_t files = 0, directories = 0, bytes = 0;
};

void reportTally(const CopyTally &made) noexcept {
    reportObjects(kReportedBy, ObjectOutcome::made, S_IFREG, made.files, made.bytes);
    reportObjects(kReportedBy, ObjectOutcome::made, S_IFDIR, made.directories, 0);
}

// ---- the walk's per-thread context ----------------------------------------------

void setCopyContext(const char *destination, const std::size_t *sourceLength) noexcept {
    pthread_setspecific(destDirKey, destination);
    pthread_setspecific(srcDirLengthKey, sourceLength);
}
const char *destinationDir() noexcept { return static_cast<const char *>(pthread_getspecific(destDirKey)); }
const std::size_t *sourceDirLength() noexcept {
    return static_cast<const std::size_t *>(pthread_getspecific(srcDirLengthKey));
}

// ---- directories ------------------------------------------------------------------

// mkDirWithPerms for a directory of the copy, made relative to its open
// parent in the closed home and opened without following links, so `made`
// is the directory the walk goes on into, of status `st` where `known`. A
// directory already there is taken as it is; anything else, a link
// included, stops the copy.
int mkDirWithPermsAt(int dirFd, const char *name, const char *path, mode_t mode, UniqueFd &made, struct stat &st,
                     bool &known, Handover *handover, CopyTally *tally) noexcept {
    switch (makeDirInClosedHome(dirFd, name, mode, made, st, known)) {
    case MadeDir::made:
        break;
    case MadeDir::taken:
        ownership::keepWalk(handover); // not made here: its contents may be anyone's
        break;
    case MadeDir::modeNotSet:
        logModeNotSet(path);
        break;
    case MadeDir::failed:
    case MadeDir::unconfirmed:
        reportDirNotMade(path);
        return -1;
    }
    if (tally) ++tally->directories;
    return 0;
}

// ---- files ----------------------------------------------------------------------------

// What the kernel takes from the mode a copy asks for when it makes an
// object: the process's umask, unless a default ACL on the home decides
// instead (`usable` false: every mode is then set after the making). The
// umask is learnt from what the copy makes rather than read (umask(2) can
// only be read by setting it, which would widen what other threads make,
// and reading /proc costs more than the looks): a file made with bits
// whose cut is not known yet is looked at once, and what the umask took
// from those bits is kept for the files after it.
struct ModeCut {
    bool usable = false;
    mode_t known = 0; // the permission bits whose cut is known
    mode_t umask = 0; // of those, the ones the umask takes
};

ModeCut modeCutIn(int homeFd) noexcept {
    ModeCut cut;
    // A default ACL, which the new home inherits from its parent, masks
    // what is made instead of the umask.
    cut.usable = ::fgetxattr(homeFd, "system.posix_acl_default", nullptr, 0) < 0 && errno == ENODATA;
    return cut;
}

// Whether the file just made as fd with `mode` must have it set: known
// from what was learnt, or else from a look at the file, which teaches the
// cut of its bits.
bool needsMode(int fd, mode_t mode, ModeCut *cut) noexcept {
    if (!cut || !cut->usable) return true;
    if ((mode & 0777 & ~cut->known) == 0) return (mode & cut->umask) != 0;
    struct stat st;
    if (::fstat(fd, &st) != 0) return true;
    cut->known |= mode & 0777;
    cut->umask |= mode & 0777 & ~st.st_mode;
    return (st.st_mode & 07777) != mode;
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
// whose link in /proc names that file itself, not a path to it, so the
// file opened is the one examined.
bool openRegularFile(int dirFd, const char *name, UniqueFd &in, struct stat &st) noexcept {
    UniqueFd pinned(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!pinned || ::fstat(pinned.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char self[sizeof "/proc/self/fd/" + 3 * sizeof(int)];
    snprintf(self, sizeof self, "/proc/self/fd/%d", pinned.get());
    in.reset(::open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return bool(in);
}

// Opens a file of the template that the listing found regular, in a
// directory that only root may change: no one else can have put anything
// else at its name since, so it is opened for reading at once. Never
// through a link, never waiting on what only root could have swapped in.
bool openKeptFile(int dirFd, const char *name, UniqueFd &in, struct stat &st) noexcept {
    in.reset(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return in && ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode);
}

// Opens a file of the template for copying: directly where only root may
// change its directory and the listing found it regular, else by the pinned
// road, which no one who may write the directory can turn against the copy.
// `st` is zeroed first, so a type in it after a failure is what was found.
bool openTemplateFile(int dirFd, const char *name, mode_t knownType, const TemplateTrust &trust, UniqueFd &in,
                      struct stat &st) noexcept {
    st = {};
    if (trust.rootsOwn && S_ISREG(knownType)) return openKeptFile(dirFd, name, in, st);
    return openRegularFile(dirFd, name, in, st);
}

// Logs and reports a file of the template that the copy does not take: a
// special file is passed over, anything else was not read (EACCES where the
// keeper's rights refuse it). `type` is what the listing or a look found.
void skipSource(const char *srcPath, mode_t type, int err) noexcept {
    logStandardError(kOpenSkipDetail, srcPath);
    if (type != 0 && !S_ISREG(type) && !S_ISDIR(type))
        reportObject(kReportedBy, ObjectOutcome::passedOver, type, srcPath, 0);
    else
        reportObject(kReportedBy, ObjectOutcome::notRead, type ? type : S_IFREG, srcPath, err);
}

void skipDestination(const char *dstPath, int err) noexcept {
    logStandardError(kWriteSkipDetail, dstPath);
    reportObject(kReportedBy, ObjectOutcome::notWritten, S_IFREG, dstPath, err);
}

// Copies one regular file between two open directories. `knownType` is the
// object's type when the walk knows it (0 when not); nothing but a regular
// file is ever opened for reading. The copy is made new (never through a
// name that is there already) and without set-id bits, since root owns it
// until it is given away. Every failure is logged, reported and passed
// over: 0 always. What is made counts in `tally`.
int copyFileAt(int srcDir, const char *srcName, const char *srcPath, int dstDir, const char *dstName,
               const char *dstPath, mode_t knownType, const TemplateTrust &trust,
               Handover *handover = nullptr, ModeCut *cut = nullptr, CopyTally *tally = nullptr) noexcept {
    UniqueFd in;
    struct stat st;
    if (knownType != 0 && !S_ISREG(knownType)) {
        skipSource(srcPath, knownType, 0);
        return 0;
    }
    const bool opened = openTemplateFile(srcDir, srcName, knownType, trust, in, st);
    if (!opened || !mayHandOver(st, trust)) {
        skipSource(srcPath, (st.st_mode & S_IFMT) != 0 ? st.st_mode & S_IFMT : knownType, opened ? EACCES : errno);
        return 0;
    }
    mode_t mode = st.st_mode & 07777 & ~(S_ISUID | S_ISGID);
    UniqueFd out(::openat(dstDir, dstName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) {
        int err = errno;
        ownership::keepWalk(handover); // whatever stands at the name was not made here
        skipDestination(dstPath, err);
        return 0;
    }
    off_t size = datacopy::copyData(in.get(), out.get(), st);
    int err = 0;
    if (size < 0) {
        err = errno;
        // A copy cut short holds what was written before it stopped.
        struct stat made;
        size = ::fstat(out.get(), &made) == 0 ? made.st_size : 0;
    }
    if (needsMode(out.get(), mode, cut)) (void)::fchmod(out.get(), mode);
    giveAway(out.get(), handover);
    if (::close(out.release()) != 0 && err == 0) err = errno;
    if (tally) {
        ++tally->files;
        tally->bytes += static_cast<std::uint64_t>(size);
    }
    if (st.st_mode & (S_ISUID | S_ISGID)) reportObject(kReportedBy, ObjectOutcome::setIdDropped, S_IFREG, srcPath, 0);
    if (err != 0) skipDestination(dstPath, err);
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
    ModeCut *cut = nullptr;
    CopyTally *tally = nullptr;
    struct stat madeStat {}; // of `made`, where madeKnown
    bool madeKnown = false;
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
                          st->st_mode & S_IFMT, *pos->trust, pos->handover, pos->cut, pos->tally);
    case FTW_D:
        return mkDirWithPermsAt(pos->destDirFd, pos->source.name, destPath.get(), st->st_mode, pos->made,
                                pos->madeStat, pos->madeKnown, pos->handover, pos->tally);
    case FTW_DNR:
    case FTW_NS:
        report(kSkeletonUnreadable, path);
        return -1;
    default: // a link is passed over; its target may lie anywhere
        reportObject(kReportedBy, ObjectOutcome::passedOver, S_IFLNK, path, 0);
        return 0;
    }
}

// Whether the directory open as destFd, of status `dest`, is the source
// directory or lies below it; too deep a destination to tell counts as
// inside. Each ancestor is looked at by a path of ".." steps from the last
// one opened, one call a level, and a directory is opened only every
// kClimbPerOpen levels.
bool liesInside(int destFd, const struct stat &dest, const struct stat &source) noexcept {
    struct stat st = dest;
    UniqueFd base;
    int at = destFd;
    std::string up;
    for (int i = 0; i < kAncestorLimit; ++i) {
        if (walk::sameObject(st, source)) return true;
        if (up.size() >= 3 * kClimbPerOpen) {
            base.reset(::openat(at, up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!base) return false;
            at = base.get();
            up.clear();
        }
        up += up.empty() ? ".." : "/..";
        struct stat next;
        if (::fstatat(at, up.c_str(), &next, 0) != 0) return false;
        if (walk::sameObject(next, st)) return false; // the root
        st = next;
    }
    return true;
}

enum class Entry { enter, passOver, stop };

// Whether a directory of the template may be entered and copied; one that
// may not is passed over with the entry of a file that cannot be opened.
// Below a root-kept directory a status that cannot be read stops the copy:
// what lies below can be judged neither root's nor someone else's. `st`
// receives the status, the one read of it that the copy makes.
Entry mayEnter(int dirFd, const char *path, const TemplateTrust &trust, TemplateTrust &below, struct stat &st) noexcept {
    if (trust.rootsOwn) {
        if (::fstat(dirFd, &st) != 0) {
            report(kSkeletonUnreadable, path);
            return Entry::stop;
        }
        below = trustBelow(trust, st);
        return Entry::enter;
    }
    if (::fstat(dirFd, &st) != 0) {
        skipSource(path, S_IFDIR, errno);
        return Entry::passOver;
    }
    if (mayHandOver(st, trust)) {
        below = trust;
        return Entry::enter;
    }
    skipSource(path, S_IFDIR, EACCES);
    return Entry::passOver;
}

// The walk below the source root, pre-order, the destination chain kept in
// step with the source chain, and each source level with its trust. A
// directory is given away once its last entry is copied, through the
// descriptor it was made with; the root is not: the home goes last.
int copyBelow(walk::DirChain &source, walk::DirChain &dest, std::vector<TemplateTrust> &trust, Handover *handover,
              ModeCut &cut, CopyTally &tally) {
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
        if (type == FTW_D) {
            Entry entering = mayEnter(dir.get(), path, trust.back(), below, st);
            if (entering == Entry::stop) return -1;
            if (entering == Entry::passOver) continue;
        }
        CopyPos pos{{srcFd, entry.name, dir.get()}, dstFd, {}, &trust.back(), handover, &cut, &tally};
        if (copyDirObj(path, &st, type, &pos) != 0) return -1;
        if (type != FTW_D) continue;
        // The destination first: entering the source reads a listing that
        // moves the entry's name.
        if (dest.push(entry.name, std::move(pos.made), pos.madeKnown ? &pos.madeStat : nullptr) != 0 ||
            source.push(entry.name, std::move(dir), &st) != 0) {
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

// A template that is no directory it may read copies nothing, without a log
// entry: it is reported as not read, or as the object passed over.
void skipRoot(const char *source, int type, const struct stat &st) noexcept {
    if (type == FTW_DNR) reportObject(kReportedBy, ObjectOutcome::notRead, S_IFDIR, source, EACCES);
    else reportObject(kReportedBy, ObjectOutcome::passedOver, type == FTW_SL ? S_IFLNK : st.st_mode, source, 0);
}

} // namespace

int copyDirBranch(const char *source, int destFd, const char *destination, Handover *handover) noexcept {
    CopyTally made;
    ScopeExit tallied([&made] { reportTally(made); });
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
        struct stat destSt {};
        bool destKnown = ::fstat(dest.get(), &destSt) == 0;
        if (type == FTW_D && destKnown && liesInside(dest.get(), destSt, st)) {
            report(kInsideSkeleton, destination);
            return -1;
        }
        setCopyContext(destination, &length);
        ScopeExit clear([] { setCopyContext(nullptr, nullptr); });
        CopyPos pos{{AT_FDCWD, src.c_str(), root.get()}, dest.get(), {}};
        if (copyDirObj(src.c_str(), &st, type, &pos) != 0) return -1;
        if (type != FTW_D) {
            skipRoot(src.c_str(), type, st);
            return 0;
        }
        std::vector<TemplateTrust> trust{trustBelow(trustOfHolder(kept), st)};
        if (!mayHandOver(st, trust.back())) { // a directory its keeper could not read
            skipSource(src.c_str(), S_IFDIR, EACCES);
            return 0;
        }
        walk::DirChain sourceChain, destChain;
        if (sourceChain.start(std::move(root), src.c_str(), true, &st) != 0) {
            report(kSkeletonUnreadable, src.c_str());
            return -1;
        }
        if (destChain.start(std::move(dest), destination, false, destKnown ? &destSt : nullptr) != 0) {
            report(kDestNotSet); // the new directory cannot be examined
            return -1;
        }
        ModeCut cut = modeCutIn(destChain.fd());
        return copyBelow(sourceChain, destChain, trust, handover, cut, made) == 0 ? 0 : -1;
    } catch (...) {
        report(kCopyOutOfMemory);
        return -1;
    }
}

bool createKeys() noexcept {
    if (pthread_key_create(&destDirKey, nullptr) != 0) return false;
    if (pthread_key_create(&srcDirLengthKey, nullptr) == 0) return true;
    pthread_key_delete(destDirKey);
    return false;
}

void deleteKeys() noexcept {
    pthread_key_delete(srcDirLengthKey);
    pthread_key_delete(destDirKey);
}

} // namespace skeleton

int copyFile(const char *source, const char *destination) noexcept {
    return skeleton::copyFileAt(AT_FDCWD, source, source, AT_FDCWD, destination, destination, 0, skeleton::kRootsOwn);
}
