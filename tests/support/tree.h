// tree.h: files and trees as every test makes, reads and compares them. Each
// helper works on the named object itself: a link is examined, made or
// removed as a link and never followed, and a FIFO is never opened for
// blocking. The make* helpers fail the calling test when they cannot make
// what they are asked for; the others answer and leave judging to the test.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wbemtest {

inline constexpr uid_t kNobody = 65534;

// The group of that name on this machine; 65534 where it has none.
inline gid_t nogroupId() {
    const struct group *g = ::getgrnam("nogroup");
    return g ? g->gr_gid : 65534;
}

// ---- single objects -------------------------------------------------------------

// Whether anything, a dangling link included, stands at `path`.
inline bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline constexpr mode_t kNoMode = static_cast<mode_t>(-1);

// The permission bits (with set-id and sticky bits) of what stands at
// `path`; kNoMode when nothing does.
inline mode_t modeOf(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : kNoMode;
}

// Owner and group of what stands at `path`; 0 and 0 when nothing does.
inline std::pair<uid_t, gid_t> ownerOf(const std::string &path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return {st.st_uid, st.st_gid};
}

namespace detail {
inline bool readInto(const std::string &path, std::string &out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return n == 0;
}
} // namespace detail

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string readFile(const std::string &path) {
    std::string out;
    return detail::readInto(path, out) ? out : std::string();
}

// Creates or replaces the file at `path` with `data` and exactly `mode`;
// false when it could not.
inline bool writeFile(const std::string &path, std::string_view data, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return false;
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ok = ::fchmod(fd, mode) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// A new directory with exactly `mode`, whatever the umask.
inline void makeDir(const std::string &path, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A new directory with exactly `mode`, given to user and group `owner`.
inline void makeDirOwnedBy(const std::string &path, mode_t mode, uid_t owner) {
    makeDir(path, mode);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

// A new file holding `data`, with exactly `mode`; nothing may stand there yet.
inline void makeFile(const std::string &path, std::string_view data = {}, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    const bool modeSet = ::fchmod(fd, mode) == 0;
    ::close(fd);
    ASSERT_TRUE(written && modeSet) << path;
}

// A home directory with one file, "keep", in it, so that a lost or
// misplaced tree shows.
inline void makeHome(const std::string &path, mode_t mode = 0755) {
    makeDir(path, mode);
    makeFile(path + "/keep");
    // A home is a user's: the provider changes no directory of root's.
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
    }
}

inline void makeLink(const std::string &target, const std::string &path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// A socket bound at the path, closed at once: what stays is the socket file.
inline void makeSocket(const std::string &path) {
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path) << path;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << path;
    int bound = ::bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    ::close(fd);
    ASSERT_EQ(bound, 0) << path;
}

// A writable, NUL-terminated copy of a text, as a request hands it over.
inline std::vector<char> writable(const std::string &text) { return {text.c_str(), text.c_str() + text.size() + 1}; }

// ---- trees ------------------------------------------------------------------------

// One object of a tree as it compares: type and mode bits, owner, group,
// and the bytes of a file or the target of a link.
struct Node {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string data;
    bool operator==(const Node &) const = default;
};
inline void PrintTo(const Node &n, std::ostream *os) {
    *os << "{0" << std::oct << n.mode << std::dec << " " << n.uid << ":" << n.gid << " " << n.data.size() << "B}";
}
using Snapshot = std::map<std::string, Node>; // by path below the top; "." is the top

// What stands at `path`; data "<missing>" when nothing does, and
// "<unreadable>" for a file that could not be read.
inline Node nodeOf(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return {0, 0, 0, "<missing>"};
    Node n{st.st_mode, st.st_uid, st.st_gid, {}};
    if (S_ISREG(st.st_mode) && !detail::readInto(path, n.data)) n.data = "<unreadable>";
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t len = ::readlink(path.c_str(), target, sizeof target);
        if (len > 0) n.data.assign(target, static_cast<size_t>(len));
    }
    return n;
}

// A directory stream a test reads, closed when the scope ends.
struct DirDeleter {
    void operator()(DIR *d) const noexcept { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirDeleter>;

namespace detail {
inline std::vector<std::string> namesIn(const std::string &dir) {
    std::vector<std::string> names;
    if (DirStream d{::opendir(dir.c_str())})
        while (const dirent *e = ::readdir(d.get()))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    return names;
}

inline void snapshotInto(const std::string &top, const std::string &rel, Snapshot &out) {
    const std::string path = rel.empty() ? top : top + "/" + rel;
    const Node n = nodeOf(path);
    if (n.data == "<missing>" && n.mode == 0) return;
    out[rel.empty() ? "." : rel] = n;
    if (!S_ISDIR(n.mode)) return;
    for (const std::string &name : namesIn(path)) snapshotInto(top, rel.empty() ? name : rel + "/" + name, out);
}
} // namespace detail

// Whether the requests' lock directory `dir` shows a lock left behind:
// anything there but the lock file, or a byte of the file still locked.
inline bool lockLeftIn(const std::string &dir) {
    for (const std::string &name : detail::namesIn(dir))
        if (name != "locks") return true;
    int fd = ::open((dir + "/locks").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock any {};
    any.l_type = F_WRLCK;
    any.l_whence = SEEK_SET;
    bool held = ::fcntl(fd, F_OFD_GETLK, &any) != 0 || any.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// Everything at and below `top`; empty when nothing stands there.
inline Snapshot snapshot(const std::string &top) {
    Snapshot s;
    detail::snapshotInto(top, "", s);
    return s;
}

// What differs between two snapshots, for a failure message.
inline std::string diff(const Snapshot &before, const Snapshot &after) {
    std::string out;
    for (auto &[k, v] : before) {
        auto it = after.find(k);
        if (it == after.end()) out += " lost " + k + ";";
        else if (!(it->second == v)) out += " changed " + k + ";";
    }
    for (auto &[k, v] : after)
        if (!before.count(k)) out += " gained " + k + ";";
    return out;
}

// The tree a home made from `skeleton` must hold: its directories and files
// with their modes and bytes, the init files under their dot-file names
// (replacing a dot-file of the same name), other objects passed over,
// everything given to uid and gid, the top with `mode`.
inline Snapshot expectedHome(const Snapshot &skeleton, uid_t uid, gid_t gid, mode_t mode) {
    static const std::map<std::string, std::string> renames = {
        {"local.login", ".login"}, {"local.profile", ".profile"}, {"local.cshrc", ".cshrc"}};
    Snapshot out;
    for (const auto &[path, node] : skeleton) {
        if (!S_ISDIR(node.mode) && !S_ISREG(node.mode)) continue;
        auto renamed = renames.find(path);
        out[renamed == renames.end() ? path : renamed->second] = {node.mode, uid, gid, node.data};
    }
    out["."].mode = S_IFDIR | mode;
    return out;
}

// ---- the process --------------------------------------------------------------------

// The descriptors this process holds open.
inline std::set<int> openDescriptors() {
    std::set<int> fds;
    DirStream d{::opendir("/proc/self/fd")};
    if (!d) return fds;
    while (const dirent *e = ::readdir(d.get()))
        if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    fds.erase(::dirfd(d.get()));
    return fds;
}

inline int openDescriptorCount() { return static_cast<int>(openDescriptors().size()); }

} // namespace wbemtest
