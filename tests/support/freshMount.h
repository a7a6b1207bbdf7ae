// freshMount.h: a fresh memory file system over a directory of a private
// mount namespace that keeps what still has to be reached below it (a
// checkout or a scratch directory under /tmp), so that a program started
// there from the build finds itself, its libraries and its files.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace wbemtest {

// Mounts a memory file system with `options` on `where` (call it in a
// private mount namespace only) and binds each directory of `keep` that lay
// below `where` back at its own path. The kept directories' parents inside
// are new, root's and 0755, so an unprivileged child reaches a kept program
// even where the checkout's own parents let only root through (mktemp -d).
// False, with errno, when any step failed.
inline bool mountFreshKeeping(const std::string &where, const char *options, const std::vector<std::string> &keep) {
    std::vector<std::pair<std::string, int>> held; // each kept directory, opened before it is hidden
    bool ok = true;
    for (const std::string &dir : keep) {
        if (!dir.starts_with(where + "/")) continue;
        int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) ok = false;
        else held.emplace_back(dir, fd);
    }
    ok = ok && ::mount("tmpfs", where.c_str(), "tmpfs", 0, options) == 0;
    for (const auto &[dir, fd] : held) {
        for (size_t at = where.size(); ok && at != std::string::npos;) {
            at = dir.find('/', at + 1);
            std::string part = dir.substr(0, at);
            ok = (::mkdir(part.c_str(), 0755) == 0 && ::chmod(part.c_str(), 0755) == 0) || errno == EEXIST;
        }
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        ok = ok && ::mount(self.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    }
    int saved = errno;
    for (const auto &kept : held) ::close(kept.second);
    errno = saved;
    return ok;
}

} // namespace wbemtest
