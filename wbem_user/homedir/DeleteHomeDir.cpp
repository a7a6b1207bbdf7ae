// DeleteHomeDir.cpp: removing a home directory tree, the path text helpers and
// the protected-directory guard that deletion and relocation share, and the
// reading of a directory's permission bits.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <string_view>

#include "homeDir.h"
#include "report.h"
#include "resources.h"
#include "treeWalk.h"

namespace {

// Never removed or moved, compared in this order.
constexpr const char *kProtectedDirs[] = {
    "/",     "/home", "/home/", "/proc", "/proc/", "/etc", "/etc/", "/usr", "/usr/",
    "/var",  "/var/", "/opt",   "/opt/", "/tmp",   "/tmp/", "/bin", "/bin/",
};
static_assert(std::size(kProtectedDirs) == 17);

enum Failure : std::size_t { kProtected, kRemoveFile, kRemoveDir, kFailureCount };
constexpr FailureRow kFailures[] = {
    {.debug = "Attempting to delete an important directory\n", .code = ProviderError::invalidParameter,
     .message = "Attempting to delete an important directory", .function = "deleteHomeDir"},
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

bool isWhiteSpace(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

bool listedSpelling(const char *text) noexcept {
    for (const char *dir : kProtectedDirs)
        if (strcmp(text, dir) == 0) return true;
    return false;
}

// The text made absolute against the working directory, with repeated
// separators collapsed, "." dropped and ".." resolved by text alone.
std::string normalisedText(const char *path) {
    std::string in;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return {};
        in = cwd;
        in += '/';
    }
    in += path;
    std::string out;
    std::string_view rest(in);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            std::size_t last = out.rfind('/');
            out.resize(last == std::string::npos ? 0 : last);
            continue;
        }
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

// The parent's real path (links resolved) followed by the last name.
std::string realParentText(const std::string &absolute) {
    std::size_t slash = absolute.rfind('/');
    std::string parent = slash == 0 ? "/" : absolute.substr(0, slash);
    MallocPtr<char> real(::realpath(parent.c_str(), nullptr));
    if (!real) return {};
    return normalisedText((std::string(real.get()) + absolute.substr(slash)).c_str());
}

// Device and inode of the protected directories that exist, looked up per
// call so that a changed mount table or a test's root is always current.
struct ProtectedIds {
    struct stat ids[std::size(kProtectedDirs)];
    std::size_t count = 0;

    ProtectedIds() noexcept {
        for (const char *dir : kProtectedDirs) {
            std::size_t len = strlen(dir);
            if (len > 1 && dir[len - 1] == '/') continue;
            if (::stat(dir, &ids[count]) == 0) ++count;
        }
    }
    bool contains(const struct stat &st) const noexcept {
        for (std::size_t i = 0; i < count; ++i)
            if (walk::sameObject(ids[i], st)) return true;
        return false;
    }
};

bool protectedBySpelling(const char *path) {
    std::string absolute = normalisedText(path);
    if (absolute.empty() || listedSpelling(absolute.c_str())) return true;
    std::string real = realParentText(absolute);
    return !real.empty() && listedSpelling(real.c_str());
}

bool protectedByIdentity(const char *path, const ProtectedIds &ids) noexcept {
    struct stat st;
    if (::lstat(path, &st) == 0 && ids.contains(st)) return true;
    return ::stat(path, &st) == 0 && ids.contains(st);
}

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
int visitEntry(walk::DirChain &chain, const walk::DirEntry &entry, const ProtectedIds &ids) {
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
    if (chain.push(entry.name, std::move(fd)) != 0) return emptyDir(path, nullptr, FTW_DNR, &pos);
    return 1;
}

// Empties the chain's root, contents before their directory; the root itself
// stays. Returns 0, or -1 after the reports of the first failure.
int emptyTree(walk::DirChain &chain, const ProtectedIds &ids) {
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

// The last name of a path and the text of the directory holding it.
struct SplitPath {
    std::string parent, name;
    bool trailingSlash;
};

SplitPath splitPath(const char *path) {
    std::string text(path);
    bool trailingSlash = text.size() > 1 && text.back() == '/';
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    std::size_t slash = text.rfind('/');
    if (slash == std::string::npos) return {".", text, trailingSlash};
    return {slash == 0 ? "/" : text.substr(0, slash), text.substr(slash + 1), trailingSlash};
}

// Removes a tree whose text passed the guard, working from the directory
// that holds it, so that the object checked by identity is the object removed.
int deleteChecked(const char *path, const ProtectedIds &ids) {
    SplitPath split = splitPath(path);
    UniqueFd parent(::open(split.parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!parent || ::fstatat(parent.get(), split.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (ids.contains(st)) {
        report(kProtected);
        return -1;
    }
    walk::WalkPos pos{parent.get(), split.name.c_str()};
    if (split.trailingSlash && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return -1; // names no directory
    if (!S_ISDIR(st.st_mode)) return emptyDir(path, &st, S_ISLNK(st.st_mode) ? FTW_SL : FTW_F, &pos);
    UniqueFd root(::openat(parent.get(), split.name.c_str(), walk::kDirOpenFlags));
    if (!root) return errno == EACCES ? emptyDir(path, &st, FTW_DNR, &pos) : -1;
    struct stat opened;
    if (::fstat(root.get(), &opened) != 0 || !walk::sameObject(opened, st)) return -1;
    walk::DirChain chain;
    if (chain.start(std::move(root), path) != 0) return emptyDir(path, &st, FTW_DNR, &pos);
    if (emptyTree(chain, ids) != 0) return -1;
    chain.pop();
    return emptyDir(path, &st, FTW_DP, &pos);
}

} // namespace

const char *SkipLeadingWhiteSpace(const char *text) noexcept {
    while (isWhiteSpace(*text)) ++text;
    return text;
}

char *SkipLeadingWhiteSpace(char *text) noexcept {
    return const_cast<char *>(SkipLeadingWhiteSpace(static_cast<const char *>(text)));
}

void StripTrailingWhiteSpace(char *text) noexcept {
    std::size_t end = strlen(text);
    while (end > 0 && isWhiteSpace(text[end - 1])) --end;
    text[end] = '\0';
}

int isSystemDir(const char *path) noexcept {
    if (!path || !*path) return 0;
    if (listedSpelling(path)) return 1;
    try {
        if (protectedBySpelling(path)) return 1;
    } catch (...) {
        return 1; // a guard that cannot decide refuses
    }
    return protectedByIdentity(path, ProtectedIds()) ? 1 : 0;
}

int deleteHomeDir(char *path) noexcept {
    char *trimmed = SkipLeadingWhiteSpace(path);
    StripTrailingWhiteSpace(trimmed);
    if (isSystemDir(trimmed)) {
        report(kProtected);
        return -1;
    }
    if (!*trimmed) return -1;
    try {
        return deleteChecked(trimmed, ProtectedIds());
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
