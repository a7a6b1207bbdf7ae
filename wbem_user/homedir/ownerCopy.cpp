// ownerCopy.cpp: the copy walk of a move across file systems. One explicit
// stack of open directory pairs (source and copy), each level's listing read
// whole into the arena; data copied range by range between the holes; hard
// links found again through a table of the linked files already copied.
#include "ownerCopy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "ownerCopyRules.h"

namespace ownercopy {
namespace {

constexpr std::size_t kMaxLevels = 1024;
constexpr std::size_t kPathBuffer = 65536;  // the walk's own path; reports carry kPathRoom of it
constexpr std::size_t kChunk = 1 << 20;     // data copied between two progress marks
constexpr std::size_t kListChunk = 32768;   // one read of a listing
constexpr std::size_t kXattrRoom = 65536;
constexpr std::size_t kLinkSlots = 1 << 16; // hard-linked files remembered; a power of two
constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// A file is opened without blocking, so a FIFO swapped in for it never
// holds the copy; only a regular file is read.
constexpr int kOpenFile = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr int kCreateFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

struct Fd {
    int fd;
    explicit Fd(int f) noexcept : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() noexcept {
        int f = fd;
        fd = -1;
        return f;
    }
};

struct Level {
    int src, dst;
    bool owned;     // the walk opened them; the root's belong to the caller
    bool removable; // the owner may remove the entries of the source directory
    struct statx st;
    std::size_t listAt, listEnd, pos; // the listing, in the arena
    std::size_t pathLen;              // the length of the directory's path
};

struct LinkSlot {
    dev_t dev;
    ino_t ino;
    std::size_t pathAt; // in the arena; 0: free
};

dev_t deviceOf(const struct statx &st) noexcept { return makedev(st.stx_dev_major, st.stx_dev_minor); }

bool statEntry(int dir, const char *name, struct statx &st) noexcept {
    return ::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &st) == 0;
}
bool statFd(int fd, struct statx &st) noexcept {
    return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &st) == 0;
}

// Whether the caller's rights (the owner's) let it remove entries of dir:
// write and search on it, by the kernel's own judgement (access lists and
// immutable or append-only marks included).
bool entriesRemovable(int dir) noexcept {
    return ::syscall(SYS_faccessat2, dir, "", W_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0;
}

// The extended attributes the owner may set on an object of its own: its
// user namespace and the access lists. Other namespaces hold what only the
// system sets (capabilities, security labels, trusted attributes).
bool carried(const char *name, bool dir) noexcept {
    return ::strncmp(name, "user.", 5) == 0 || ::strcmp(name, "system.posix_acl_access") == 0 ||
           (dir && ::strcmp(name, "system.posix_acl_default") == 0);
}

class Walk {
public:
    Walk(Arena arena, int to, uid_t owner, std::atomic<std::uint64_t> *progress, Result &result) noexcept
        : to_(to), owner_(owner), progress_(progress), result_(result), base_(arena.base) {
        std::size_t at = 0;
        auto take = [&](std::size_t n) {
            char *p = arena.base + at;
            at += (n + 63) & ~std::size_t{63};
            return p;
        };
        levels_ = reinterpret_cast<Level *>(take(kMaxLevels * sizeof(Level)));
        path_ = take(kPathBuffer);
        links_ = reinterpret_cast<LinkSlot *>(take(kLinkSlots * sizeof(LinkSlot)));
        io_ = take(kChunk);
        names_ = take(kXattrRoom);
        value_ = take(kXattrRoom);
        linkTarget_ = take(kPathRoom + 1);
        low_ = at;
        high_ = arena.size;
        ready_ = low_ < high_;
    }

    bool run(int from) noexcept {
        struct statx st;
        if (!ready_) return fail(Cause::failed, ENOMEM);
        if (!statFd(from, st)) return failSource(errno);
        rootDev_ = deviceOf(st);
        if (!enter(from, to_, st, false)) return false;
        while (depth_ > 0) {
            Level &l = levels_[depth_ - 1];
            const char *name;
            if (!next(l, name)) {
                if (!giveAttributes(l.src, l.dst, l.st, true)) return false;
                leave();
                continue;
            }
            std::size_t outer = pathLen_;
            if (!pushName(name)) return fail(Cause::tooDeep, ENAMETOOLONG);
            bool entered = false;
            if (!copyEntry(l, name, entered)) return false;
            if (!entered) truncatePath(outer);
            tick();
        }
        result_.cause = Cause::none;
        return true;
    }

private:
    // ---- reports -----------------------------------------------------------

    bool fail(Cause cause, int error) noexcept {
        result_.cause = cause;
        result_.error = error;
        const char *path = pathLen_ ? path_ : ".";
        std::size_t n = pathLen_ ? pathLen_ : 1;
        if (n >= kPathRoom) n = kPathRoom - 1;
        ::memcpy(result_.path, path, n);
        result_.path[n] = '\0';
        return false;
    }
    bool failSource(int error) noexcept {
        return fail(error == EACCES || error == EPERM ? Cause::unreadable : Cause::failed, error);
    }
    bool failTarget(int error) noexcept {
        return fail(error == ENOSPC || error == EDQUOT ? Cause::noRoom : Cause::failed, error);
    }
    void tick() noexcept { progress_->fetch_add(1, std::memory_order_relaxed); }

    // ---- the path, for reports and for hard links ---------------------------

    bool pushName(const char *name) noexcept {
        std::size_t n = ::strlen(name);
        if (pathLen_ + n + 2 > kPathBuffer) return false;
        if (pathLen_) path_[pathLen_++] = '/';
        ::memcpy(path_ + pathLen_, name, n + 1);
        pathLen_ += n;
        return true;
    }
    void truncatePath(std::size_t n) noexcept {
        pathLen_ = n;
        path_[n] = '\0';
    }

    // ---- levels --------------------------------------------------------------

    bool enter(int src, int dst, const struct statx &st, bool owned) noexcept {
        if (depth_ == kMaxLevels) {
            if (owned) {
                ::close(src);
                ::close(dst);
            }
            return fail(Cause::tooDeep, 0);
        }
        Level &l = levels_[depth_++]; // from here on leave() closes what it owns
        l = Level{src, dst, owned, entriesRemovable(src), st, low_, low_, low_, pathLen_};
        for (;;) {
            if (high_ - low_ < kListChunk) return fail(Cause::failed, ENOMEM);
            ssize_t n = ::getdents64(src, base_ + low_, kListChunk);
            if (n < 0) return failSource(errno);
            if (n == 0) break;
            low_ += static_cast<std::size_t>(n);
        }
        l.listEnd = low_;
        return true;
    }

    void leave() noexcept {
        Level &l = levels_[--depth_];
        if (l.owned) {
            ::close(l.src);
            ::close(l.dst);
        }
        low_ = l.listAt;
        if (depth_ > 0) truncatePath(levels_[depth_ - 1].pathLen);
    }

    // The next entry of the level other than "." and ".."; false at its end.
    bool next(Level &l, const char *&name) noexcept {
        while (l.pos < l.listEnd) {
            auto *d = reinterpret_cast<const struct dirent64 *>(base_ + l.pos);
            l.pos += d->d_reclen;
            if (d->d_name[0] == '.' && (d->d_name[1] == '\0' || (d->d_name[1] == '.' && d->d_name[2] == '\0')))
                continue;
            name = d->d_name;
            return true;
        }
        return false;
    }

    // ---- one entry -------------------------------------------------------------

    bool mayRemove(const Level &l, const struct statx &st) const noexcept {
        return contract::ownerMayRemove(l.removable, l.st, st, owner_);
    }

    bool copyEntry(Level &l, const char *name, bool &entered) noexcept {
        struct statx st;
        if (!statEntry(l.src, name, st)) return errno == ENOENT ? true : failSource(errno); // gone: the owner's doing
        if (contract::onAnotherFileSystem(st, rootDev_)) return fail(Cause::mountPoint, 0);
        if (!mayRemove(l, st)) return fail(Cause::unremovable, 0);
        switch (st.stx_mode & S_IFMT) {
        case S_IFDIR: entered = true; return copyDir(l, name, st);
        case S_IFREG: return copyFile(l, name, st);
        case S_IFLNK: return copyLink(l, name, st);
        case S_IFIFO:
        case S_IFSOCK: return copyNode(l, name, st);
        default: return fail(Cause::device, 0);
        }
    }

    bool copyDir(const Level &l, const char *name, const struct statx &listed) noexcept {
        Fd src{::openat(l.src, name, kOpenDir)};
        if (src.fd < 0) return failSource(errno);
        struct statx st;
        if (!statFd(src.fd, st)) return failSource(errno);
        if (st.stx_ino != listed.stx_ino) return fail(Cause::failed, ESTALE);
        // Not makeDirAt: the copier makes system calls only, and it works
        // with the owner's ids in a staging directory root keeps closed, so
        // what it opens at the name is no more than the owner could open.
        if (::mkdirat(l.dst, name, 0700) != 0) return failTarget(errno);
        Fd dst{::openat(l.dst, name, kOpenDir)};
        if (dst.fd < 0) return failTarget(errno);
        int s = src.release(), d = dst.release();
        return enter(s, d, st, true);
    }

    bool copyFile(const Level &l, const char *name, const struct statx &listed) noexcept {
        Fd in{::openat(l.src, name, kOpenFile)};
        if (in.fd < 0) return failSource(errno);
        struct statx st;
        if (!statFd(in.fd, st)) return failSource(errno);
        if (st.stx_ino != listed.stx_ino || !S_ISREG(st.stx_mode)) return fail(Cause::failed, ESTALE);
        LinkSlot *slot = st.stx_nlink > 1 ? linkSlot(st) : nullptr;
        if (slot && slot->pathAt) {
            if (::linkat(to_, base_ + slot->pathAt, l.dst, name, 0) == 0) return true;
            return failTarget(errno);
        }
        Fd out{::openat(l.dst, name, kCreateFile, 0600)};
        if (out.fd < 0) return failTarget(errno);
        if (!copyData(in.fd, out.fd, static_cast<off_t>(st.stx_size)) || !giveAttributes(in.fd, out.fd, st, false))
            return false;
        if (::close(out.release()) != 0) return failTarget(errno);
        if (slot) remember(*slot, st);
        return true;
    }

    bool copyLink(const Level &l, const char *name, const struct statx &st) noexcept {
        ssize_t n = ::readlinkat(l.src, name, linkTarget_, kPathRoom);
        if (n < 0) return failSource(errno);
        if (static_cast<std::size_t>(n) >= kPathRoom) return fail(Cause::failed, ENAMETOOLONG);
        linkTarget_[n] = '\0';
        if (::symlinkat(linkTarget_, l.dst, name) != 0) return failTarget(errno);
        return giveEntryAttributes(l.dst, name, st);
    }

    // A FIFO or a socket: made anew, as the owner could make it.
    bool copyNode(const Level &l, const char *name, const struct statx &st) noexcept {
        if (::mknodat(l.dst, name, st.stx_mode & (S_IFMT | 07777), 0) != 0) return failTarget(errno);
        return giveEntryAttributes(l.dst, name, st);
    }

    // ---- data ------------------------------------------------------------------------

    // The file's data ranges, found between its holes, and then its length,
    // so that the holes (a trailing one too) stay holes.
    bool copyData(int in, int out, off_t size) noexcept {
        for (off_t at = 0; at < size;) {
            off_t data = ::lseek(in, at, SEEK_DATA);
            if (data < 0 && errno == ENXIO) break; // only a hole is left
            off_t end = data < 0 ? size : ::lseek(in, data, SEEK_HOLE);
            if (data < 0) data = at; // a file system that cannot tell: all data
            if (end < 0) end = size;
            if (!copyRange(in, out, data, end)) return false;
            at = end;
        }
        if (::ftruncate(out, size) != 0) return failTarget(errno);
        return true;
    }

    bool copyRange(int in, int out, off_t from, off_t to) noexcept {
        while (from < to) {
            std::size_t n = static_cast<std::size_t>(to - from) < kChunk ? static_cast<std::size_t>(to - from) : kChunk;
            ssize_t done = inKernel_ ? copyInKernel(in, out, from, n) : copyThrough(in, out, from, n);
            if (done == kThroughTheBuffer) continue;
            if (done < 0) return false;
            if (done == 0) return true; // the file shrank meanwhile
            from += done;
            tick();
        }
        return true;
    }

    // What copyInKernel answers where the kernel cannot copy between these
    // two files; any other failure is reported and ends the copy (-1).
    static constexpr ssize_t kThroughTheBuffer = -2;

    ssize_t copyInKernel(int in, int out, off_t at, std::size_t n) noexcept {
        loff_t a = at, b = at;
        ssize_t done = ::copy_file_range(in, &a, out, &b, n, 0);
        if (done >= 0) return done;
        if (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) {
            inKernel_ = false;
            return kThroughTheBuffer;
        }
        failTarget(errno);
        return -1;
    }

    ssize_t copyThrough(int in, int out, off_t at, std::size_t n) noexcept {
        ssize_t got = ::pread(in, io_, n, at);
        if (got < 0) {
            failSource(errno);
            return -1;
        }
        for (ssize_t put = 0; put < got;) {
            ssize_t w = ::pwrite(out, io_ + put, static_cast<std::size_t>(got - put), at + put);
            if (w < 0) {
                failTarget(errno);
                return -1;
            }
            put += w;
        }
        return got;
    }

    // ---- what an object keeps -------------------------------------------------------

    // Owner and group as far as the owner's rights let them be kept (a
    // failure is what the owner's own move would pass over), then the mode,
    // the extended attributes and the times, last, so nothing after them
    // changes them again.
    bool giveAttributes(int src, int dst, const struct statx &st, bool dir) noexcept {
        if (::fchown(dst, st.stx_uid, st.stx_gid) != 0) (void)::fchown(dst, static_cast<uid_t>(-1), st.stx_gid);
        if (::fchmod(dst, st.stx_mode & 07777) != 0) return failTarget(errno);
        copyXattrs(src, dst, dir);
        const struct timespec times[2] = {{st.stx_atime.tv_sec, st.stx_atime.tv_nsec},
                                          {st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec}};
        if (::futimens(dst, times) != 0) return failTarget(errno);
        return true;
    }

    bool giveEntryAttributes(int dir, const char *name, const struct statx &st) noexcept {
        if (::fchownat(dir, name, st.stx_uid, st.stx_gid, AT_SYMLINK_NOFOLLOW) != 0)
            (void)::fchownat(dir, name, static_cast<uid_t>(-1), st.stx_gid, AT_SYMLINK_NOFOLLOW);
        const struct timespec times[2] = {{st.stx_atime.tv_sec, st.stx_atime.tv_nsec},
                                          {st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec}};
        if (::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) != 0) return failTarget(errno);
        return true;
    }

    // What cannot be listed, read or set is passed over, as the owner's move
    // passes it over: the target's file system may keep no such attributes.
    void copyXattrs(int src, int dst, bool dir) noexcept {
        ssize_t n = ::flistxattr(src, names_, kXattrRoom);
        for (ssize_t at = 0; at < n;) {
            const char *name = names_ + at;
            at += static_cast<ssize_t>(::strlen(name)) + 1;
            if (!carried(name, dir)) continue;
            ssize_t size = ::fgetxattr(src, name, value_, kXattrRoom);
            if (size >= 0) (void)::fsetxattr(dst, name, value_, static_cast<std::size_t>(size), 0);
        }
    }

    // ---- hard links -----------------------------------------------------------------

    // The slot of a linked file: the one that remembers it, or a free one
    // for it; null when the table is full (the file is then copied anew).
    LinkSlot *linkSlot(const struct statx &st) noexcept {
        std::size_t i = static_cast<std::size_t>(st.stx_ino * 0x9E3779B97F4A7C15ull) & (kLinkSlots - 1);
        for (std::size_t probes = 0; probes < kLinkSlots; ++probes, i = (i + 1) & (kLinkSlots - 1)) {
            LinkSlot &s = links_[i];
            if (!s.pathAt) return linked_ < kLinkSlots / 2 ? &s : nullptr;
            if (s.ino == st.stx_ino && s.dev == deviceOf(st)) return &s;
        }
        return nullptr;
    }

    // Keeps the copy's path, relative to the copy's root, at the top of the
    // arena; a file whose path finds no room is not remembered.
    void remember(LinkSlot &slot, const struct statx &st) noexcept {
        std::size_t need = pathLen_ + 1;
        if (high_ - low_ < need + kListChunk) return;
        high_ -= need;
        ::memcpy(base_ + high_, path_, need);
        slot = LinkSlot{deviceOf(st), st.stx_ino, high_};
        ++linked_;
    }

    int to_;
    uid_t owner_;
    std::atomic<std::uint64_t> *progress_;
    Result &result_;
    char *base_;
    Level *levels_ = nullptr;
    std::size_t depth_ = 0;
    char *path_ = nullptr;
    std::size_t pathLen_ = 0;
    LinkSlot *links_ = nullptr;
    std::size_t linked_ = 0;
    char *io_ = nullptr, *names_ = nullptr, *value_ = nullptr, *linkTarget_ = nullptr;
    std::size_t low_ = 0, high_ = 0; // the free part of the arena: listings grow up, link paths down
    dev_t rootDev_ = 0;
    bool ready_ = false;
    bool inKernel_ = true; // copy_file_range until it says it cannot
};

} // namespace

void copyTree(int from, int to, uid_t owner, Arena arena, std::atomic<std::uint64_t> *progress,
              Result &result) noexcept {
    Walk walk(arena, to, owner, progress, result);
    (void)walk.run(from);
}

} // namespace ownercopy
