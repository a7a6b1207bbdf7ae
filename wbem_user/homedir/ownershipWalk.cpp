// ownershipWalk.cpp: the ownership walk of a new home, children before
// their directory, through descriptors held from check to change; the group
// lookup it is given its ids by; the hand-over the copy makes as it goes.
#include "ownershipWalk.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

#include "accountLookup.h"
#include "report.h"
#include "resources.h"
#include "treeWalk.h"

namespace ownership {
namespace {

pthread_key_t userIDKey;
pthread_key_t groupIDKey;

enum Failure : std::size_t {
    kChownOutOfMemory,
    kChownFailed,
    kFailureCount
};

constexpr FailureRow kFailures[] = {
    {.debug = "Out of memory\n", .code = ProviderError::outOfMemory, .message = "Out of memory",
     .function = "chownDirBranch"},
    // Stops a creation whose home is made already: it records an exception,
    // so that the caller never takes the home for created.
    {.code = ProviderError::fileSystem, .message = "Failed to change owner of new directory (path written to log file)",
     .function = "chownDirBranch", .logDetail = "Can't chown the directory: %s"},
};
static_assert(std::size(kFailures) == kFailureCount);

void report(Failure failure, const char *arg = nullptr) noexcept { reportFailure(kFailures[failure], arg); }

// The formats of the failures reported on the standard error entry alone.
constexpr const char kGroupNotFoundDetail[] = "Group ID not found: %s";
constexpr const char kChownInvalidDetail[] = "Can't chown: %s - Invalid file or directory?";

// False when a slot could not be set; the walk must then not start, since
// its visits would find no ids.
bool setOwnerContext(const uid_t *owner, const gid_t *group) noexcept {
    return pthread_setspecific(userIDKey, owner) == 0 && pthread_setspecific(groupIDKey, group) == 0;
}
uid_t ownerId() noexcept { return *static_cast<const uid_t *>(pthread_getspecific(userIDKey)); }
gid_t groupId() noexcept { return *static_cast<const gid_t *>(pthread_getspecific(groupIDKey)); }

// Whether the object already has the ids the walk would give it; -1 (leave
// it unchanged) matches any.
bool alreadyGiven(const struct stat &st, uid_t owner, gid_t group) noexcept {
    return (owner == static_cast<uid_t>(-1) || st.st_uid == owner) &&
           (group == static_cast<gid_t>(-1) || st.st_gid == group);
}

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

// The group id of a group named by name, or by number when the text is
// decimal digits; *gid is -1 (groups left unchanged) unless it is found.
// Reports nothing: the creation reports the outcome where its order says.
GroupLookup findGroupId(const char *text, gid_t *gid) noexcept {
    *gid = static_cast<gid_t>(-1);
    if (!text) return GroupLookup::notFound;
    AccountEntry<struct group> held;
    struct group *found = nullptr;
    auto byName = [text](struct group *g, char *b, std::size_t n, struct group **r) {
        return ::getgrnam_r(text, g, b, n, r);
    };
    Lookup lookup = lookUpAccount(_SC_GETGR_R_SIZE_MAX, byName, held, &found);
    // The all-ones id means "no change" to chown and is no group.
    unsigned long long number = 0;
    if (lookup == Lookup::notFound && parseDecimal(text, kMaxId, &number)) {
        auto byNumber = [number](struct group *g, char *b, std::size_t n, struct group **r) {
            return ::getgrgid_r(static_cast<gid_t>(number), g, b, n, r);
        };
        lookup = lookUpAccount(_SC_GETGR_R_SIZE_MAX, byNumber, held, &found);
    }
    if (lookup == Lookup::outOfMemory) return GroupLookup::outOfMemory;
    if (lookup == Lookup::notFound) return GroupLookup::notFound;
    *gid = found->gr_gid;
    return GroupLookup::found;
}

// A uid missing or not a user id leaves the owners as they are rather than
// naming root.
uid_t ownerOf(const char *uid) noexcept {
    uid_t owner;
    return parseUserId(uid, &owner) ? owner : static_cast<uid_t>(-1);
}

} // namespace

void giveAway(int fd, Handover *h) noexcept {
    if (!h) return;
    if (h->lookup == GroupLookup::found && ::fchown(fd, h->owner, h->group) == 0) h->gaveAny = true;
    else h->keptAny = true;
}

void keepWalk(Handover *h) noexcept {
    if (h) h->keptAny = true;
}

Handover handoverFor(const HomeDirInfo &info) noexcept {
    Handover h;
    h.lookup = findGroupId(info.primaryGroup, &h.group);
    h.owner = ownerOf(info.uid);
    return h;
}

int chownDirBranch(HomeDirInfo info, int homeFd, Handover h) noexcept {
    if (h.lookup == GroupLookup::outOfMemory) {
        report(kChownOutOfMemory);
        return -1;
    }
    if (h.lookup == GroupLookup::notFound) logStandardError(kGroupNotFoundDetail, info.primaryGroup ? info.primaryGroup : "");
    // The home was closed to everyone else while the copy ran, and the copy
    // gave each object it made: nothing below is left to give.
    if (h.lookup == GroupLookup::found && !h.keptAny) {
        if (::fchown(homeFd, h.owner, h.group) == 0) return 0;
        report(kChownFailed, info.pathName);
        return -1;
    }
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

bool createKeys() noexcept {
    if (pthread_key_create(&userIDKey, nullptr) != 0) return false;
    if (pthread_key_create(&groupIDKey, nullptr) == 0) return true;
    pthread_key_delete(userIDKey);
    return false;
}

void deleteKeys() noexcept {
    pthread_key_delete(groupIDKey);
    pthread_key_delete(userIDKey);
}

} // namespace ownership
