// copyFloor.cpp: the bare descriptor-relative copy: per file an open of the
// source, its status, an exclusive create of the copy, copy_file_range,
// fchown and two closes; per directory an open, its status, its listing, a
// mkdirat, an open of the copy, fchown and two closes.
#include "copyFloor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace bench {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t kChunk = 32768;
constexpr const char *kInitFiles[][2] = {
    {"local.login", ".login"}, {"local.profile", ".profile"}, {"local.cshrc", ".cshrc"}};

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t umask;
};

bool isDot(const char *name) { return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])); }

bool copyFile(int from, int to, const char *name, const Owner &o) {
    int in = ::openat(from, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    bool ok = ::fstat(in, &st) == 0;
    mode_t mode = st.st_mode & 07777;
    int out = ok ? ::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode) : -1;
    ok = out >= 0;
    for (off_t left = st.st_size; ok && left > 0;) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
        ok = n > 0;
        left -= n;
    }
    if (ok && (mode & o.umask)) ok = ::fchmod(out, mode) == 0;
    ok = ok && ::fchown(out, o.uid, o.gid) == 0;
    if (out >= 0) ok = ::close(out) == 0 && ok;
    ::close(in);
    return ok;
}

bool copyDir(int from, int to, const Owner &o);

bool copyEntry(int from, int to, const char *name, unsigned char type, const Owner &o) {
    if (type == DT_REG) return copyFile(from, to, name, o);
    if (type != DT_DIR) return true; // links and special files are not copied
    int in = ::openat(from, name, kDirFlags);
    if (in < 0) return false;
    struct stat st;
    bool ok = ::fstat(in, &st) == 0 && ::mkdirat(to, name, st.st_mode & 0777) == 0;
    int out = ok ? ::openat(to, name, kDirFlags) : -1;
    ok = out >= 0 && (!(st.st_mode & o.umask) || ::fchmod(out, st.st_mode & 07777) == 0) && copyDir(in, out, o) &&
         ::fchown(out, o.uid, o.gid) == 0;
    if (out >= 0) ::close(out);
    ::close(in);
    return ok;
}

bool copyDir(int from, int to, const Owner &o) {
    std::vector<char> chunk(kChunk);
    bool ok = true;
    for (;;) {
        ssize_t n = ::getdents64(from, chunk.data(), chunk.size());
        if (n <= 0) return ok && n == 0;
        for (ssize_t at = 0; at < n;) {
            auto *d = reinterpret_cast<const struct dirent64 *>(chunk.data() + at);
            at += d->d_reclen;
            if (!isDot(d->d_name)) ok = copyEntry(from, to, d->d_name, d->d_type, o) && ok;
        }
    }
}

} // namespace

bool copyFloor(const std::string &skel, const std::string &home, uid_t uid, gid_t gid, mode_t mode) {
    // Read once, outside the copy, as the provider reads it once a request.
    mode_t umask = ::umask(0);
    ::umask(umask);
    Owner o{uid, gid, umask};
    int in = ::open(skel.c_str(), kDirFlags);
    if (in < 0) return false;
    bool ok = ::mkdir(home.c_str(), 0700) == 0;
    int out = ok ? ::open(home.c_str(), kDirFlags) : -1;
    ok = out >= 0 && copyDir(in, out, o);
    for (const auto &init : kInitFiles) ok = ok && (::renameat(out, init[0], out, init[1]) == 0 || errno == ENOENT);
    ok = ok && ::fchown(out, uid, gid) == 0 && ::fchmod(out, mode) == 0;
    if (out >= 0) ::close(out);
    ::close(in);
    return ok;
}

} // namespace bench
