// CreateHomeDir.cpp: making a new home directory in its order: the path
// resolved and its missing parents made, the home made closed, the template
// copied, the init files renamed, the tree given to the user, the final
// mode; and the directories other requests make with their parents.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <iterator>
#include <string>

#include "homeDir.h"
#include "homeLock.h"
#include "madeDir.h"
#include "ownershipWalk.h"
#include "pathGuard.h"
#include "report.h"
#include "resources.h"
#include "skeletonCopy.h"

namespace {

constexpr mode_t kClosedHomeMode = 0700; // the new home until its final mode

// ---- reports ------------------------------------------------------------------

enum Failure : std::size_t {
    kPathNull,
    kPathExists,
    kCreateOutOfMemory,
    kHomeMode,
    kFailureCount
};

constexpr FailureRow kFailures[] = {
    {.debug = "pathName is NULL\n", .code = ProviderError::invalidParameter, .message = "pathName is NULL",
     .function = "performCreateHomeDir"},
    {.debug = "Directory path already exists\n", .code = ProviderError::invalidParameter,
     .message = kPathExistsText, .function = "performCreateHomeDir"},
    {.debug = "Out of memory\n", .code = ProviderError::outOfMemory, .message = "Out of memory",
     .function = "performCreateHomeDir"},
    {.debug = "Failed to set permissions on new directory\n", .code = ProviderError::fileSystem,
     .message = "Failed to set permissions on new directory", .function = "performCreateHomeDir"},
};
static_assert(std::size(kFailures) == kFailureCount);

void report(Failure failure, const char *arg = nullptr) noexcept { reportFailure(kFailures[failure], arg); }

// The skeleton's init files and the dot-file names they are given, in order.
struct InitFileRename {
    const char *from;
    const char *to;
    FailureRow failure;
};
constexpr InitFileRename kInitFileRenames[] = {
    {.from = kInitFileNames[0].from, .to = kInitFileNames[0].to,
     .failure = {.debug = "Failed to rename .login\n", .code = ProviderError::fileSystem,
                 .message = "Failed to rename .login", .function = "performCreateHomeDir"}},
    {.from = kInitFileNames[1].from, .to = kInitFileNames[1].to,
     .failure = {.debug = "Failed to rename .profile\n", .code = ProviderError::fileSystem,
                 .message = "Failed to rename .profile", .function = "performCreateHomeDir"}},
    {.from = kInitFileNames[2].from, .to = kInitFileNames[2].to,
     .failure = {.debug = "Failed to rename .cshrc\n", .code = ProviderError::fileSystem,
                 .message = "Failed to rename .cshrc", .function = "performCreateHomeDir"}},
};

// Makes the last directory of a resolution whose parent is reached, with
// exactly `mode`; one that appeared meanwhile is taken when it is a
// directory, and anything else there fails unreported, as an object in
// the way of the resolution does. `path` names it in the reports.
int makeLastDir(const guard::Resolved &r, const char *path, mode_t mode) {
    UniqueFd dir;
    switch (makeDirAt(r.dir.get(), r.name(), mode, IfThere::takeDirectory, dir)) {
    case MadeDir::made:
    case MadeDir::taken:
        return 0;
    case MadeDir::modeNotSet:
        logModeNotSet(path);
        return 0;
    case MadeDir::failed:
        if (errno == EEXIST) return -1;
        break;
    case MadeDir::unconfirmed:
        break;
    }
    reportDirNotMade(path);
    return -1;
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
    switch (makeDirAt(parent.dir.get(), parent.name(), kClosedHomeMode, IfThere::refuse, home)) {
    case MadeDir::made:
        return 0;
    case MadeDir::modeNotSet:
        logModeNotSet(path);
        return 0;
    case MadeDir::failed:
        // Something appeared since the path was examined: never used as it is.
        if (errno == EEXIST) {
            report(kPathExists, path);
            return -1;
        }
        break;
    case MadeDir::taken: // never, when refused
    case MadeDir::unconfirmed:
        break;
    }
    reportDirNotMade(path);
    return -1;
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
    homelock::Held lock;
    UniqueFd home;
    if (makeHomeParent(info.pathName, parent) != 0) return -1;
    // From here to the end no other request changes this home.
    if (!lock.take({{parent.dir.get(), &parent.dirStat, parent.name()}})) {
        reportDirNotMade(info.pathName);
        return -1;
    }
    if (makeHome(parent, info.pathName, home) != 0) return -1;
    ownership::Handover handover = ownership::handoverFor(info);
    if (skeleton::copyDirBranch(chooseSkeleton(info.initFilePath), home.get(), info.pathName, &handover) != 0 ||
        renameInitFiles(home.get()) != 0) {
        ownership::takeBack(home.get(), info.pathName, handover);
        return -1;
    }
    if (ownership::chownDirBranch(info, home.get(), handover) != 0) return -1;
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
    reportDirNotMade(failed.c_str());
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
            reportDirNotMade(path);
            return -1;
        }
        if (makeParents(r, parentMode) != 0) return -1;
        return makeLastDir(r, r.text().c_str(), mode);
    } catch (...) {
        reportDirNotMade(path);
        return -1;
    }
}

bool homeDirInit() noexcept {
    if (!skeleton::createKeys()) return false;
    if (ownership::createKeys()) return true;
    skeleton::deleteKeys();
    return false;
}

void homeDirFini() noexcept {
    ownership::deleteKeys();
    skeleton::deleteKeys();
}

int mkDirAndParents(char *path, mode_t mode) noexcept { return makeDirAndParents(path, mode, mode); }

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
