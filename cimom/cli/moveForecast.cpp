// moveForecast.cpp: the dry run's look at a move across file systems: a
// forked child takes the home owner's file-system ids and groups, walks
// the home without following links and names the first object the copy
// would stop at; the parent adds up the room the copy needs.
#include "moveForecast.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "homeTree.h"
#include "ownerCopyRules.h"
#include "uniqueFd.h"

namespace cimom {

namespace {

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

struct Level {
    UniqueFd fd;
    std::string path;
    struct statx st;
    std::vector<std::string> names;
    std::size_t next = 0;
    bool removable;
};

bool statEntry(int dir, const char *name, int flags, struct statx &st) {
    return ::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &st) == 0;
}

std::vector<std::string> namesIn(int fd) {
    std::vector<std::string> names;
    UniqueFd copy(::dup(fd));
    DIR *d = copy ? ::fdopendir(copy.get()) : nullptr;
    if (!d) return names;
    (void)copy.release(); // the listing owns it now
    while (const dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    return names;
}

bool entriesRemovable(int dir) {
    return ::syscall(SYS_faccessat2, dir, "", W_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0;
}

// The first object the copy would stop at, judged with the rights the
// calling process has; empty when none. The checks and their order are the
// copy's: another file system, removal, then what the object is and
// whether it can be read.
std::string firstObstacle(const std::string &home, uid_t owner) {
    std::vector<Level> stack;
    Level top{UniqueFd(::open(home.c_str(), kDirOpenFlags)), home, {}, {}, 0, false};
    if (!top.fd || !statEntry(top.fd.get(), "", AT_EMPTY_PATH, top.st)) return home + " may not be read by its owner";
    const dev_t device = makedev(top.st.stx_dev_major, top.st.stx_dev_minor);
    top.names = namesIn(top.fd.get());
    top.removable = entriesRemovable(top.fd.get());
    stack.push_back(std::move(top));
    while (!stack.empty()) {
        Level &l = stack.back();
        if (l.next == l.names.size()) {
            stack.pop_back();
            continue;
        }
        const std::string name = l.names[l.next++], path = l.path + "/" + name;
        struct statx st;
        if (!statEntry(l.fd.get(), name.c_str(), 0, st)) {
            if (errno == ENOENT) continue;
            return path + " may not be read by its owner";
        }
        if (contract::onAnotherFileSystem(st, device)) return path + " is on another file system";
        if (!contract::ownerMayRemove(l.removable, l.st, st, owner)) return path + " may not be removed by its owner";
        if (S_ISCHR(st.stx_mode) || S_ISBLK(st.stx_mode)) return path + " is a device, which its owner may not make";
        if (S_ISDIR(st.stx_mode)) {
            Level below{UniqueFd(::openat(l.fd.get(), name.c_str(), kDirOpenFlags)), path, st, {}, 0, false};
            if (!below.fd) return path + " may not be read by its owner";
            below.names = namesIn(below.fd.get());
            below.removable = entriesRemovable(below.fd.get());
            stack.push_back(std::move(below));
        } else if (S_ISREG(st.stx_mode)) {
            UniqueFd file(::openat(l.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!file) return path + " may not be read by its owner";
        }
    }
    return "";
}

std::vector<gid_t> groupsOf(uid_t uid, gid_t gid) {
    const struct passwd *pw = ::getpwuid(uid);
    if (!pw) return {};
    std::vector<gid_t> groups(64);
    int n = static_cast<int>(groups.size());
    while (::getgrouplist(pw->pw_name, gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<std::size_t>(n) + 64);
        n = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(n));
    return groups;
}

// firstObstacle in a child with the owner's file-system rights and no other.
std::string obstacleAsOwner(const std::string &home, uid_t uid, gid_t gid) {
    std::vector<gid_t> groups = groupsOf(uid, gid);
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return "";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string found = "";
        if (::syscall(SYS_setgroups, groups.size(), groups.data()) == 0) {
            (void)::syscall(SYS_setfsgid, gid);
            (void)::syscall(SYS_setfsuid, uid);
            found = firstObstacle(home, uid);
        }
        (void)!::write(channel[1], found.data(), found.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string found;
    char buf[4096];
    for (ssize_t n; (n = ::read(channel[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        found.append(buf, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    while (child > 0 && ::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return found;
}

// The nearest directory of `target` that exists: where the move's staging
// directory and the copy would go.
std::string nearestExisting(const std::string &target) {
    std::string at = normalisedPath(target);
    for (;;) {
        std::size_t slash = at.rfind('/');
        at.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
        struct stat st;
        if (at == "/" || (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return at;
    }
}

// The bytes and objects the copy would make, against what the target's
// file system has for a user who is not root.
std::string roomObstacle(const std::string &home, const std::string &where) {
    Tally tally = tallyTree(home, true);
    struct statvfs fs;
    if (::statvfs(where.c_str(), &fs) != 0) return "";
    const unsigned long long need = tally.bytes, free = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    if (need > free)
        return "no room on the target's file system (" + std::to_string(need) + " bytes to copy, " +
               std::to_string(free) + " free)";
    if (fs.f_files != 0 && tally.objects() + 1 > fs.f_favail) return "no room on the target's file system (no inodes)";
    return "";
}

} // namespace

std::optional<std::string> moveObstacle(const std::string &path, const std::string &target) {
    struct stat home, there;
    const std::string where = nearestExisting(target);
    if (::lstat(path.c_str(), &home) != 0 || !S_ISDIR(home.st_mode) || ::stat(where.c_str(), &there) != 0 ||
        home.st_dev == there.st_dev)
        return std::nullopt;
    if (home.st_uid == 0) return path + " is root's, and no one else may copy it";
    std::string found = obstacleAsOwner(path, home.st_uid, home.st_gid);
    if (found.empty()) found = roomObstacle(path, where);
    if (found.empty()) return std::nullopt;
    return found;
}

} // namespace cimom
