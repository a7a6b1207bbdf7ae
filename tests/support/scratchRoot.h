// scratchRoot.h: a scratch root in a private mount namespace, so that a
// test whose code under test goes wrong can reach none of the machine's
// files: a fresh tmpfs holding the machine's programs read-only, its user
// and group tables, a few devices, /proc and an empty /tmp.
#pragma once

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "tree.h"

namespace wbemtest {

inline bool mustSucceed(bool ok, const char *what) {
    if (!ok) std::fprintf(stderr, "scratch root: %s: %s\n", what, std::strerror(errno));
    return ok;
}

inline bool copyHostFile(const std::string &from, const std::string &to) {
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) return true; // the host lacks it: so does the scratch root
    return writeFile(to, readFile(from), st.st_mode & 07777);
}

inline bool bindReadOnly(const std::string &from, const std::string &to) {
    return mustSucceed(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind") &&
           mustSucceed(::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, nullptr) == 0,
                       "remount read-only");
}

// The machine's programs and libraries, read-only, so the move program runs.
inline bool mirrorSystemDirs(const std::string &root) {
    for (const char *d : {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        std::string host = std::string("/") + d, inside = root + host;
        struct stat st;
        if (::lstat(host.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[256];
            ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
            if (n < 0) return false;
            target[n] = '\0';
            if (!mustSucceed(::symlink(target, inside.c_str()) == 0, "symlink")) return false;
        } else if (S_ISDIR(st.st_mode)) {
            if (::mkdir(inside.c_str(), 0755) != 0 || !bindReadOnly(host, inside)) return false;
        }
    }
    return true;
}

inline bool bindDevice(const std::string &root, const char *name) {
    std::string inside = root + "/dev/" + name;
    return writeFile(inside, "", 0666) &&
           mustSucceed(::mount((std::string("/dev/") + name).c_str(), inside.c_str(), nullptr, MS_BIND, nullptr) == 0,
                       "bind device");
}

// Moves the calling process into a private mount namespace whose root is a
// fresh tmpfs holding the machine's /usr read-only, its user and group
// tables, a few devices, /proc and an empty /tmp. `keep`, when given, is
// bound read-write at the same path so a caller's files stay reachable.
// Call it in a child process only; returns false when it could not. The
// root is mounted on `mountPoint`, an empty directory, or on a new one in
// /tmp when none is given.
inline bool enterScratchRoot(const std::string &keep = "", const std::string &mountPoint = "") {
    char tmpl[] = "/tmp/wbemroot.XXXXXX";
    if (!mustSucceed(::unshare(CLONE_NEWNS) == 0, "unshare") ||
        !mustSucceed(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private") ||
        !mustSucceed(!mountPoint.empty() || ::mkdtemp(tmpl) != nullptr, "mkdtemp"))
        return false;
    std::string root = mountPoint.empty() ? tmpl : mountPoint;
    if (!mustSucceed(::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=512m,mode=0755") == 0, "tmpfs") ||
        !mirrorSystemDirs(root))
        return false;
    for (const char *d : {"/etc", "/dev", "/proc", "/run", "/home", "/var", "/opt", "/export"}) ::mkdir((root + d).c_str(), 0755);
    ::mkdir((root + "/tmp").c_str(), 01777);
    ::chmod((root + "/tmp").c_str(), 01777);
    for (const char *f : {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/ld.so.cache"})
        if (!copyHostFile(f, root + f)) return false;
    if (!bindDevice(root, "null") || !bindDevice(root, "zero") || !bindDevice(root, "urandom") ||
        !mustSucceed(::mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) == 0, "proc"))
        return false;
    if (!keep.empty()) {
        size_t pos = 1;
        while (pos != std::string::npos) { // make each component of the kept path
            pos = keep.find('/', pos + 1);
            ::mkdir((root + keep.substr(0, pos)).c_str(), 0755);
        }
        if (!mustSucceed(::mount(keep.c_str(), (root + keep).c_str(), nullptr, MS_BIND, nullptr) == 0, "bind kept"))
            return false;
    }
    return mustSucceed(::chroot(root.c_str()) == 0, "chroot") && mustSucceed(::chdir(keep.empty() ? "/" : keep.c_str()) == 0, "chdir");
}

// Runs `body` in a child inside a scratch root and returns its exit status
// (the body's result), or 128 + signal when it was killed. The host-side
// mount point left behind is empty and removed.
inline int runInScratchRoot(const std::function<int()> &body, const std::string &keep = "") {
    char mountPoint[] = "/tmp/wbemroot.XXXXXX";
    if (!mustSucceed(::mkdtemp(mountPoint) != nullptr, "mkdtemp")) return 99;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int rc = enterScratchRoot(keep, mountPoint) ? body() : 99;
        std::fflush(nullptr);
        ::_exit(rc);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::rmdir(mountPoint);
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "scratch root child killed by signal %d\n", WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

} // namespace wbemtest
