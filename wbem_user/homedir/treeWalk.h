// treeWalk.h: the descriptor-relative directory chain that the deletion, the
// skeleton copy and the ownership walk share. Every step down opens a name
// relative to an open parent without following links, so a directory swapped
// for a link while a walk runs cannot lead it out of the tree. Directory
// listings are read whole into one arena, which lets the chain close the
// descriptors of shallow levels on deep trees and re-open them later, from
// ".." of a deeper level kept open, checked by device and inode.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "resources.h"

namespace walk {

// How every walk opens a directory: never through a link, never blocking on
// a special file that took the directory's place, never inherited by the
// child process of a relocation.
inline constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Directory descriptors one chain keeps open however deep the tree is; the
// object manager's other threads share the process's descriptor table.
inline constexpr std::size_t kMaxOpenDirs = 16;

// What a walk tells its visit function besides the path: the directory that
// holds the object, the object's name in it, and the object's own descriptor
// when the walk holds it open.
struct WalkPos {
    int dirFd = AT_FDCWD;
    const char *name = nullptr;
    int objectFd = -1;
};

inline bool sameObject(const struct stat &a, const struct stat &b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct DirEntry {
    const char *name; // valid until the next listing is read
    unsigned char type; // d_type; DT_UNKNOWN where the file system does not say
};

// What classifyEntry answers for an entry that is no longer there.
inline constexpr int kGone = -1;

// What a listed entry of the directory open as dirFd is, as the walks' visit
// functions take it (nftw's type codes), or kGone. The listing's type is
// trusted where the file system gives one, else the entry is looked at
// without following links; a directory is then opened, into dir. A
// directory swapped for a link or another file since it was listed is
// FTW_SL: passed over like a link, never entered. Where fileType is given it
// receives the type bits the entry was found with.
[[nodiscard]] inline int classifyEntry(int dirFd, const DirEntry &entry, UniqueFd &dir,
                                       mode_t *fileType = nullptr) noexcept {
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dirFd, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? kGone : FTW_NS;
        type = IFTODT(st.st_mode);
    }
    if (fileType) *fileType = DTTOIF(type);
    if (type == DT_LNK) return FTW_SL;
    if (type != DT_DIR) return FTW_F;
    dir.reset(::openat(dirFd, entry.name, kDirOpenFlags));
    if (dir) return FTW_D;
    if (errno == ENOENT) return kGone;
    return errno == ENOTDIR || errno == ELOOP ? FTW_SL : FTW_DNR;
}

class DirChain {
public:
    // Starts the chain at an open directory named by rootPath (trailing
    // separators dropped, so "/s/" and "/s" name the same paths below it).
    // A chain that only follows another walk need not read listings;
    // `known` is the root's status where the caller has just read it.
    [[nodiscard]] int start(UniqueFd root, const char *rootPath, bool list = true, const struct stat *known = nullptr) {
        levels_.clear();
        arena_.clear();
        open_ = 0;
        lowOpen_ = 1;
        path_.assign(rootPath);
        while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
        list_ = list;
        return enter(std::move(root), 0, 0, known);
    }

    // Enters directory `name` of the deepest level, already opened as fd;
    // `known` is its status where the caller has just read it.
    [[nodiscard]] int push(const char *name, UniqueFd fd, const struct stat *known = nullptr) {
        std::size_t pathLen = path_.size();
        std::size_t nameLen = strlen(name);
        if (path_.empty() || path_.back() != '/') path_.push_back('/');
        std::size_t nameAt = path_.size();
        path_.append(name, nameLen);
        if (enter(std::move(fd), nameAt, nameLen, known) == 0) return 0;
        path_.resize(pathLen);
        return -1;
    }

    // Leaves the deepest level; its descriptor is closed. A parent that the
    // bound closed is re-opened from it first, so the deepest level stays open.
    void pop() noexcept {
        Level &l = levels_.back();
        UniqueFd fd = std::move(l.fd);
        if (fd) --open_;
        arena_.resize(l.listAt);
        levels_.pop_back();
        if (levels_.empty()) return;
        path_.resize(levels_.back().pathLen);
        lowOpen_ = std::min(lowOpen_, levels_.size());
        if (fd && !levels_.back().fd) (void)reopenAbove(fd.get(), levels_.size() - 1, levels_.size() - 1);
    }

    std::size_t depth() const noexcept { return levels_.size(); }
    const std::string &path() const noexcept { return path_; }
    const char *name() const noexcept { return path_.c_str() + levels_.back().nameAt; }
    const struct stat &stat() const noexcept { return levels_.back().st; }

    // Descriptor of a level (0 is the root), re-opened when the bound closed
    // it: from ".." of the nearest deeper level that is open, else by name
    // from the nearest open ancestor; -1 with errno set when the directory
    // found there is no longer the one entered.
    [[nodiscard]] int fdAt(std::size_t level) {
        if (levels_[level].fd) return levels_[level].fd.get();
        for (std::size_t below = level + 1; below < levels_.size(); ++below)
            if (levels_[below].fd) return reopenAbove(levels_[below].fd.get(), below - 1, level);
        std::size_t at = level;
        while (!levels_[at].fd) --at;
        for (++at; at <= level; ++at) {
            Level &l = levels_[at];
            std::string name(path_, l.nameAt, l.nameLen);
            UniqueFd fd(::openat(levels_[at - 1].fd.get(), name.c_str(), kDirOpenFlags));
            struct stat st;
            if (!fd || ::fstat(fd.get(), &st) != 0) return -1;
            if (!sameObject(st, l.st)) {
                errno = ESTALE;
                return -1;
            }
            l.fd = std::move(fd);
            ++open_;
            lowOpen_ = std::min(lowOpen_, at);
            closeShallowest(at);
        }
        return levels_[level].fd.get();
    }

    [[nodiscard]] int fd() { return fdAt(levels_.size() - 1); }
    [[nodiscard]] int parentFd() { return fdAt(levels_.size() - 2); }

    // The path of an object in the deepest level, built in a buffer that is
    // reused, so the walks allocate nothing per object once warm.
    const char *childPath(const char *name) {
        child_.assign(path_);
        if (child_.back() != '/') child_.push_back('/');
        child_.append(name);
        return child_.c_str();
    }

    // Next entry of the deepest level other than "." and ".."; false at its end.
    bool next(DirEntry &entry) noexcept {
        Level &l = levels_.back();
        while (l.pos < l.listEnd) {
            auto *d = reinterpret_cast<const struct dirent64 *>(arena_.data() + l.pos);
            l.pos += d->d_reclen;
            if (d->d_name[0] == '.' && (d->d_name[1] == '\0' || (d->d_name[1] == '.' && d->d_name[2] == '\0')))
                continue;
            entry = {d->d_name, d->d_type};
            return true;
        }
        return false;
    }

private:
    struct Level {
        UniqueFd fd;
        struct stat st;
        std::size_t nameAt, nameLen, pathLen;
        std::size_t listAt, listEnd, pos;
    };

    // Reads the whole listing first so that the descriptor may be closed
    // while the walk is below this level and the position is never lost.
    int enter(UniqueFd fd, std::size_t nameAt, std::size_t nameLen, const struct stat *known = nullptr) {
        Level l;
        if (known) l.st = *known;
        else if (::fstat(fd.get(), &l.st) != 0) return -1;
        l.nameAt = nameAt;
        l.nameLen = nameLen;
        l.pathLen = path_.size();
        l.listAt = l.pos = arena_.size();
        if (list_ && chunk_.empty()) chunk_.resize(kChunk);
        while (list_) {
            ssize_t n = ::getdents64(fd.get(), chunk_.data(), chunk_.size());
            if (n < 0) {
                arena_.resize(l.listAt);
                return -1;
            }
            if (n == 0) break;
            arena_.insert(arena_.end(), chunk_.data(), chunk_.data() + n);
        }
        l.listEnd = arena_.size();
        l.fd = std::move(fd);
        levels_.push_back(std::move(l));
        ++open_;
        closeShallowest(levels_.size() - 1);
        return 0;
    }

    // Climbs by ".." from the open directory fd, the child of level `from`, up
    // to level `to`, checking each step against the level entered; only level
    // `to` is kept open.
    int reopenAbove(int fd, std::size_t from, std::size_t to) noexcept {
        UniqueFd up;
        for (std::size_t at = from + 1; at-- > to;) {
            UniqueFd parent(::openat(fd, "..", kDirOpenFlags));
            struct stat st;
            if (!parent || ::fstat(parent.get(), &st) != 0) return -1;
            if (!sameObject(st, levels_[at].st)) {
                errno = ESTALE;
                return -1;
            }
            up = std::move(parent);
            fd = up.get();
        }
        levels_[to].fd = std::move(up);
        ++open_;
        lowOpen_ = std::min(lowOpen_, to);
        closeShallowest(to);
        return fd;
    }

    // The root stays open, and so does the level in use and the ones below
    // it; the deepest levels are the ones needed next. Levels 1 to lowOpen_ - 1
    // are known closed, so each call starts where the last one stopped.
    void closeShallowest(std::size_t keep) noexcept {
        std::size_t i = lowOpen_;
        for (; open_ > kMaxOpenDirs && i < keep; ++i) {
            if (!levels_[i].fd) continue;
            levels_[i].fd.reset();
            --open_;
        }
        lowOpen_ = i;
    }

    static constexpr std::size_t kChunk = 32768;
    std::vector<Level> levels_;
    std::vector<char> arena_;
    std::vector<char> chunk_; // one read of a listing, before it joins the arena
    std::string path_;
    std::string child_;
    std::size_t open_ = 0;
    std::size_t lowOpen_ = 1;
    bool list_ = true;
};

} // namespace walk
