// trust.cpp: whether a file that grants authority may be believed. The file
// and every directory on the way to it, links resolved, must belong to root
// or to the process's own user and be writable by no one else: otherwise
// whoever could write them could grant themselves what the file grants. One
// walk from "/" through descriptors, which the policy reader reads from and
// which `cimom check-policy` and `cimom serve` ask through the C interface.

#include "cimapiInternal.h"
#include "uniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

namespace cimapi {
namespace {

// Links followed on the way, as the kernel allows.
constexpr int kMaxLinks = 40;

// The owners whose files may grant: root, and the process's own user, who
// could do whatever the process does anyway.
bool trustedOwner(uid_t uid) noexcept { return uid == 0 || uid == ::geteuid(); }

bool othersMayWrite(mode_t mode) noexcept { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

enum class Reason { foreignOwner, othersWrite, notRegular, heldBySticky };
constexpr const char *kReasonText[] = {
    " belongs to neither root nor the running user",
    " may be written by group or others",
    " is not a regular file",
    " lies in a directory others may write, and is not a directory of root's or the running user's",
};
static_assert(std::size(kReasonText) == static_cast<size_t>(Reason::heldBySticky) + 1);

// The walk's state: what is left of the path, the directory reached and its
// name as walked (for the reasons).
struct Walk {
    char rest[PATH_MAX] = {};
    char where[PATH_MAX] = {};
    UniqueFd dir;
    bool sticky = false; // the directory reached may be written by others, but is root's and sticky
    int links = 0;
    char *why = nullptr;
    size_t whySize = 0;
};

const char *whereText(const Walk &w) noexcept { return w.where[0] ? w.where : "/"; }

int refuse(Walk &w, Reason reason) noexcept {
    if (w.why && w.whySize)
        std::snprintf(w.why, w.whySize, "%s%s", whereText(w), kReasonText[static_cast<int>(reason)]);
    return -1;
}

int systemError(Walk &w, const char *name, int error) noexcept {
    if (w.why && w.whySize) std::snprintf(w.why, w.whySize, "%s: %s", name, std::strerror(error));
    return -1;
}

int systemError(Walk &w, int error) noexcept { return systemError(w, whereText(w), error); }

// The next component of the rest, taken from it: 1, 0 at the end, or -1
// for a name too long.
int nextComponent(Walk &w, char (&name)[NAME_MAX + 1]) noexcept {
    const char *at = w.rest + std::strspn(w.rest, "/");
    size_t n = std::strcspn(at, "/");
    if (n == 0 || n > NAME_MAX) return n == 0 ? 0 : -1;
    std::memcpy(name, at, n);
    name[n] = '\0';
    std::memmove(w.rest, at + n, std::strlen(at + n) + 1);
    return 1;
}

bool restIsEmpty(const Walk &w) noexcept { return w.rest[std::strspn(w.rest, "/")] == '\0'; }

void dropLastName(Walk &w) noexcept {
    if (char *slash = std::strrchr(w.where, '/')) *slash = '\0';
}

void enterName(Walk &w, const char *name) noexcept {
    if (std::strcmp(name, "..") == 0) return dropLastName(w);
    size_t used = std::strlen(w.where);
    std::snprintf(w.where + used, sizeof w.where - used, "/%s", name);
}

// A directory may be passed through when it is trusted and no one else may
// write it; a sticky directory of root's (such as /tmp) may be written by
// others, who cannot move or remove what they do not own in it.
int checkDirectory(Walk &w, const struct stat &st) noexcept {
    if (!trustedOwner(st.st_uid)) return refuse(w, Reason::foreignOwner);
    w.sticky = othersMayWrite(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX);
    if (othersMayWrite(st.st_mode) && !w.sticky) return refuse(w, Reason::othersWrite);
    return 0;
}

int startAtRoot(Walk &w) noexcept {
    w.dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    w.where[0] = '\0';
    struct stat st{};
    if (w.dir.get() < 0 || ::fstat(w.dir.get(), &st) != 0) return systemError(w, errno);
    return checkDirectory(w, st);
}

// A link's target takes its place in the rest; an absolute one starts again at "/".
int followLink(Walk &w, int linkFd) noexcept {
    if (++w.links > kMaxLinks) return systemError(w, ELOOP);
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(linkFd, "", target, sizeof target);
    if (n < 0) return systemError(w, errno);
    if (std::strlen(w.rest) + static_cast<size_t>(n) + 2 > sizeof w.rest) return systemError(w, ENAMETOOLONG);
    // The target goes in front of the rest, with a slash between.
    const size_t restSize = std::strlen(w.rest) + 1;
    std::memmove(w.rest + n + 1, w.rest, restSize);
    std::memcpy(w.rest, target, static_cast<size_t>(n));
    w.rest[n] = '/';
    dropLastName(w); // the target takes the link's place
    return w.rest[0] == '/' ? startAtRoot(w) : 0;
}

// The file itself: a regular file of a trusted owner that no one else may
// write, opened for reading as the very object that was checked.
int openFinal(Walk &w, const char *name, const struct stat &st) noexcept {
    if (!S_ISREG(st.st_mode)) return refuse(w, Reason::notRegular);
    if (!trustedOwner(st.st_uid)) return refuse(w, Reason::foreignOwner);
    if (othersMayWrite(st.st_mode)) return refuse(w, Reason::othersWrite);
    // O_NONBLOCK so a FIFO swapped in since cannot stall the reader.
    UniqueFd fd(::openat(w.dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat now{};
    if (fd.get() < 0 || ::fstat(fd.get(), &now) != 0) return systemError(w, errno);
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return systemError(w, EAGAIN);
    return fd.release();
}

enum class Step { goOn, done, missing, refused };

// One component of the walk: a link followed, a directory entered, or the
// file opened into *fd.
Step step(Walk &w, const char *name, int *fd) noexcept {
    UniqueFd entry(::openat(w.dir.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (entry.get() < 0 && (errno == ENOENT || errno == ENOTDIR)) return Step::missing;
    if (entry.get() < 0 || ::fstat(entry.get(), &st) != 0) return systemError(w, errno), Step::refused;
    const bool parent = std::strcmp(name, "..") == 0;
    enterName(w, name);
    // Anyone may have put an entry into a sticky directory: only a trusted
    // owner's directory is taken from it, never a link or the file itself.
    if (w.sticky && !parent && !(S_ISDIR(st.st_mode) && trustedOwner(st.st_uid)))
        return refuse(w, Reason::heldBySticky), Step::refused;
    if (S_ISLNK(st.st_mode)) return followLink(w, entry.get()) == 0 ? Step::goOn : Step::refused;
    if (restIsEmpty(w)) {
        *fd = openFinal(w, name, st);
        return *fd >= 0 ? Step::done : Step::refused;
    }
    if (!S_ISDIR(st.st_mode)) return Step::missing;
    if (checkDirectory(w, st) != 0) return Step::refused;
    w.dir = std::move(entry);
    return Step::goOn;
}

} // namespace

int openTrustedFile(const char *path, char *why, size_t whySize) noexcept {
    Walk w;
    w.why = why;
    w.whySize = whySize;
    if (why && whySize) why[0] = '\0';
    size_t n = path ? std::strlen(path) : 0;
    if (n == 0) return systemError(w, "(no file named)", ENOENT);
    char cwd[PATH_MAX] = "";
    if (path[0] != '/' && !::getcwd(cwd, sizeof cwd)) return systemError(w, path, errno);
    int whole = std::snprintf(w.rest, sizeof w.rest, "%s/%s", cwd, path);
    if (whole < 0 || static_cast<size_t>(whole) >= sizeof w.rest) return systemError(w, path, ENAMETOOLONG);
    if (startAtRoot(w) != 0) return -1;
    for (char name[NAME_MAX + 1];;) {
        int got = nextComponent(w, name);
        if (got < 0) return systemError(w, path, ENAMETOOLONG);
        if (got == 0) return refuse(w, Reason::notRegular);
        if (std::strcmp(name, ".") == 0) continue;
        int fd = -1;
        switch (step(w, name, &fd)) {
        case Step::goOn: continue;
        case Step::done: return fd;
        case Step::missing: return -ENOENT;
        case Step::refused: return -1;
        }
    }
}

} // namespace cimapi

int cim_checkTrustedFile(const char *path, char *why, size_t whySize) {
    int fd = cimapi::openTrustedFile(path, why, whySize);
    if (fd == -ENOENT) return 1;
    if (fd < 0) return -1;
    ::close(fd);
    return 0;
}
