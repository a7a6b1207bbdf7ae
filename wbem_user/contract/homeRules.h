// homeRules.h: what counts as a user's home, which a deletion, a
// re-permission or a move's source may change: not a directory of root's or
// of a system account, not a mount point, and for a deletion, which names no
// owner, not one in a parent where others could have swapped its name. The
// provider judges the descriptors it holds with these; a front end that
// foretells its refusals judges what it sees with the same ones.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "homeDirContract.h"

namespace contract {

inline constexpr uid_t kDefaultFirstUserUid = 1000;
inline constexpr off_t kLoginDefsMaxSize = 1 << 16;

// The value of "UID_MIN" in the text of login.defs, if a line sets it.
inline bool uidMinOf(std::string_view text, uid_t *uid) noexcept {
    constexpr std::string_view kKey = "UID_MIN";
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && blank(line.front())) line.remove_prefix(1);
        if (!line.starts_with(kKey) || line.size() == kKey.size() || !blank(line[kKey.size()])) continue;
        line.remove_prefix(kKey.size());
        while (!line.empty() && blank(line.front())) line.remove_prefix(1);
        while (!line.empty() && blank(line.back())) line.remove_suffix(1);
        char digits[16];
        unsigned long long value = 0;
        if (line.size() >= sizeof digits) return false;
        std::memcpy(digits, line.data(), line.size());
        digits[line.size()] = '\0';
        if (!parseDecimal(digits, kMaxId, &value)) return false;
        *uid = static_cast<uid_t>(value);
        return true;
    }
    return false;
}

// The first uid of a user account: UID_MIN of /etc/login.defs, read only
// from a regular file of root's that no one else may write, else 1000.
inline uid_t firstUserUid() noexcept {
    // O_NONBLOCK so a FIFO put in its place cannot stall the request.
    int fd = ::open("/etc/login.defs", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return kDefaultFirstUserUid;
    struct stat st;
    char text[kLoginDefsMaxSize];
    std::size_t used = 0;
    bool readable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                    !(st.st_mode & (S_IWGRP | S_IWOTH)) && st.st_size <= kLoginDefsMaxSize;
    for (ssize_t n; readable && used < sizeof text && (n = ::read(fd, text + used, sizeof text - used)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        readable = n > 0;
        if (readable) used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    uid_t uid = kDefaultFirstUserUid;
    return readable && uidMinOf(std::string_view(text, used), &uid) ? uid : kDefaultFirstUserUid;
}

// The mount a descriptor lies on, where the kernel tells it.
inline bool mountIdOf(int fd, std::uint64_t *id) noexcept {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0) return false;
    if (!(sx.stx_mask & STATX_MNT_ID)) return false;
    *id = sx.stx_mnt_id;
    return true;
}

// Why a directory is no user's home, judged on its descriptor and its
// parent's; `firstUser` is firstUserUid(), read once per request.
enum class NotAHome {
    none,        // a home
    systemOwned, // root's or a system account's (a uid below UID_MIN)
    mountPoint,  // on another file system or mount than its parent
};
inline NotAHome judgeHome(int parentFd, const struct stat &parent, int homeFd, const struct stat &home,
                          uid_t firstUser) noexcept {
    if (home.st_uid < firstUser) return NotAHome::systemOwned;
    // A directory mounted or bound there is another file system's root, not a home in this one.
    if (parent.st_dev != home.st_dev) return NotAHome::mountPoint;
    std::uint64_t homeMount = 0, parentMount = 0;
    if (mountIdOf(homeFd, &homeMount) && mountIdOf(parentFd, &parentMount) && homeMount != parentMount)
        return NotAHome::mountPoint;
    return NotAHome::none;
}

// Whether someone other than root (and the process's own user) may rename
// what a directory holds: an owner of another user's, or group or others
// who may write it without the sticky bit. In such a parent a home's name
// may have been swapped for another's.
inline bool othersMayRename(const struct stat &parent) noexcept {
    if (parent.st_uid != 0 && parent.st_uid != ::geteuid()) return true;
    return (parent.st_mode & (S_IWGRP | S_IWOTH)) && !(parent.st_mode & S_ISVTX);
}

} // namespace contract
