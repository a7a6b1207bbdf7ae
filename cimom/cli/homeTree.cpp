// homeTree.cpp: counting a tree from open directory descriptors, the texts
// of modes, owners and counts, and the command line's own guard of the
// system directories.
#include "homeTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <memory>

#include "accounts.h"
#include "protectedDirs.h"
#include "uniqueFd.h"

namespace cimom {

namespace {

struct DirCloser {
    void operator()(DIR *d) const noexcept { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;


// A listing of the open directory; on success the listing owns the
// descriptor, else the guard still closes it.
DirPtr listing(UniqueFd fd) {
    DirPtr dir(fdopendir(fd.get()));
    if (dir) (void)fd.release(); // the listing owns it now
    return dir;
}

// Opens a directory below dirFd for listing; null when it cannot be opened,
// is no directory any more, or lies on another file system.
DirPtr openBelow(int dirFd, const char *name, dev_t device) {
    UniqueFd fd(openat(dirFd, name, kDirOpenFlags));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_dev != device) return nullptr;
    return listing(std::move(fd));
}

// Counts the object; what a copy would not take as it is goes to notable
// too when asked for, named by `path()`.
template <typename Path>
void count(Tally &tally, unsigned char type, const struct stat *st, std::vector<TreeObject> *notable, Path path) {
    switch (type) {
    case DT_REG:
        ++tally.files;
        if (!st) break;
        tally.bytes += static_cast<std::uint64_t>(st->st_size);
        if (!(st->st_mode & (S_ISUID | S_ISGID))) break;
        ++tally.setId;
        if (notable) notable->push_back({path(), TreeObject::setId});
        break;
    case DT_DIR: ++tally.directories; break;
    case DT_LNK:
        ++tally.links;
        if (notable) notable->push_back({path(), TreeObject::link});
        break;
    default:
        ++tally.others;
        if (notable) notable->push_back({path(), TreeObject::special});
        break;
    }
}

std::string plural(std::uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

std::string sizeText(std::uint64_t bytes) {
    constexpr const char *kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return plural(bytes, "byte", "bytes");
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // Rounded as it is printed, so that 1048575 bytes read 1.0 MiB, not 1024.0 KiB.
    while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

Tally tallyTree(const std::string &root, bool sizes, std::vector<TreeObject> *notable) {
    Tally tally;
    UniqueFd rootFd(open(root.c_str(), kDirOpenFlags));
    struct stat top;
    if (!rootFd || fstat(rootFd.get(), &top) != 0) return tally;
    DirPtr first = listing(std::move(rootFd));
    if (!first) return tally;
    // An explicit stack of open directories: a deep tree costs descriptors,
    // never the program's stack. Their paths are kept only when asked for.
    std::vector<DirPtr> stack;
    std::vector<std::string> paths;
    stack.push_back(std::move(first));
    if (notable) paths.push_back(root == "/" ? "" : root);
    while (!stack.empty()) {
        DIR *dir = stack.back().get();
        errno = 0;
        dirent *entry = readdir(dir);
        if (!entry) {
            stack.pop_back();
            if (notable) paths.pop_back();
            continue;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        struct stat st;
        bool statted = false;
        if (type == DT_UNKNOWN || (sizes && type == DT_REG)) {
            if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = IFTODT(st.st_mode);
            statted = true;
        }
        auto path = [&] { return paths.back() + "/" + entry->d_name; };
        count(tally, type, statted ? &st : nullptr, sizes ? notable : nullptr, path);
        if (type != DT_DIR) continue;
        if (DirPtr below = openBelow(dirfd(dir), entry->d_name, top.st_dev)) {
            if (notable) paths.push_back(path());
            stack.push_back(std::move(below));
        }
    }
    return tally;
}

std::string tallyText(const Tally &tally, bool sizes) {
    std::string text = plural(tally.files, "file", "files") + ", " +
                       plural(tally.directories, "directory", "directories");
    if (tally.links) text += ", " + plural(tally.links, "symbolic link", "symbolic links");
    if (tally.others) text += ", " + plural(tally.others, "other object", "other objects");
    if (sizes) text += ", " + sizeText(tally.bytes);
    return text;
}

std::optional<struct stat> lookAt(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string ownerText(uid_t uid, gid_t gid) { return userName(uid) + ":" + groupName(gid); }

std::string normalisedPath(const std::string &path) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string text;
    for (const std::string &part : parts) text += "/" + part;
    return text.empty() ? "/" : text;
}

// The command line checks the provider's own table itself so that a dry run
// refuses what the request would, and so that a move is refused before the
// provider's refusal, which makes the target's parents first. A normalised
// path never ends in '/', so only the bare spellings match by text.
std::optional<std::string> protectedDirectory(const std::string &path) {
    const std::string normal = normalisedPath(path);
    struct stat candidate;
    bool exists = stat(path.c_str(), &candidate) == 0;
    for (const char *dir : kProtectedDirs) {
        if (normal == dir) return dir;
        struct stat st;
        if (exists && stat(dir, &st) == 0 && st.st_dev == candidate.st_dev && st.st_ino == candidate.st_ino)
            return dir;
    }
    return std::nullopt;
}

std::vector<std::string> missingParents(const std::string &path) {
    std::vector<std::string> missing;
    std::string parent = normalisedPath(path);
    for (;;) {
        std::size_t slash = parent.rfind('/');
        if (slash == 0 || slash == std::string::npos) break;
        parent.resize(slash);
        struct stat st;
        if (stat(parent.c_str(), &st) == 0 || errno != ENOENT) break;
        missing.insert(missing.begin(), parent);
    }
    return missing;
}

} // namespace cimom
