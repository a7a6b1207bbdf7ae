// pathGuard.cpp: the resolution of a request's path from "/" and the
// protected-directory guard built on it.
#include "pathGuard.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string_view>

#include "madeDir.h"
#include "pathRules.h"
#include "protectedDirs.h"
#include "treeWalk.h"

namespace guard {
namespace {

using contract::appendComponents;
using contract::kMaxLinks;

constexpr int kPathDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool listedSpelling(const std::string &text) noexcept {
    for (const char *dir : kProtectedDirs)
        if (text == dir) return true;
    return false;
}

std::string joined(const std::vector<std::string> &parts) {
    std::string out;
    for (const std::string &part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

// The components of the request's text, made absolute against the working
// directory; false when there is no working directory to resolve against.
bool requestComponents(const char *path, std::vector<std::string> &parts) {
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd) || cwd[0] != '/') return false;
        appendComponents(cwd, parts);
    }
    appendComponents(path, parts);
    return true;
}

enum class Step { entered, followed, stop };

// Takes the component parts[at] of the directory held in `out`: enters it
// when it is a directory, or splices the target of a link that may be
// followed into `parts`. Sets `outcome` when the resolution stops here.
Step takeComponent(std::vector<std::string> &parts, std::size_t at, Resolved &out, std::string &text, int &links,
                   Outcome &outcome) {
    const char *name = parts[at].c_str();
    UniqueFd next(::openat(out.dir.get(), name, kPathDirFlags));
    if (next) {
        if (::fstat(next.get(), &out.dirStat) != 0) {
            out.error = errno;
            outcome = Outcome::failed;
            return Step::stop;
        }
        out.dir = std::move(next);
        text += text.size() > 1 ? "/" : "";
        text += parts[at];
        return Step::entered;
    }
    int err = errno;
    struct stat st;
    if (err == ENOTDIR || err == ELOOP) {
        if (::fstatat(out.dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
        else err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    }
    if (err != ENOTDIR && err != ELOOP) {
        out.error = err;
        outcome = err == ENOENT ? Outcome::missing : Outcome::failed;
        return Step::stop;
    }
    if (err == ENOTDIR) {
        outcome = Outcome::notDir;
        return Step::stop;
    }
    // A link a user could have made or put here is never followed: it could
    // lead the request anywhere.
    std::vector<char> target(PATH_MAX + 1);
    ssize_t n = -1;
    if (contract::followsLink(st, out.dirStat) && ++links <= kMaxLinks)
        n = ::readlinkat(out.dir.get(), name, target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
        outcome = Outcome::unsafe;
        return Step::stop;
    }
    std::vector<std::string> spliced;
    if (target[0] != '/') appendComponents(text, spliced);
    appendComponents(std::string_view(target.data(), static_cast<std::size_t>(n)), spliced);
    spliced.insert(spliced.end(), parts.begin() + static_cast<std::ptrdiff_t>(at) + 1, parts.end());
    parts = std::move(spliced);
    return Step::followed;
}

} // namespace

std::string Resolved::text() const {
    std::string out = dirText == "/" ? "" : dirText;
    for (const std::string &part : rest) out += "/" + part;
    return out.empty() ? "/" : out;
}

namespace {

// Reaches the directory of the first `count` components in one call that
// follows no link at all, where no link lies on the way: the directories
// the walk below would enter one by one, with no look at each, since only
// a link asks for one. False (nothing held) when there is a link on the
// way, anything is missing or cannot be examined, or the kernel cannot
// resolve so: the walk then decides, one component at a time.
bool reachWithoutLinks(const std::vector<std::string> &parts, std::size_t count, Resolved &out, std::string &text) {
    std::string joinedText = "/";
    for (std::size_t at = 0; at < count; ++at) joinedText += (at ? "/" : "") + parts[at];
    struct open_how how {};
    how.flags = kPathDirFlags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    UniqueFd dir(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, joinedText.c_str(), &how, sizeof how)));
    if (!dir || ::fstat(dir.get(), &out.dirStat) != 0) return false;
    out.dir = std::move(dir);
    text = std::move(joinedText);
    return true;
}

// Resolves all but the last `keep` components.
Outcome resolveAllBut(const char *path, Resolved &out, std::size_t keep) {
    std::vector<std::string> parts;
    std::size_t length = strlen(path);
    out.trailingSlash = length > 1 && path[length - 1] == '/';
    out.rest.clear();
    if (!requestComponents(path, parts)) {
        out.error = errno;
        return Outcome::failed;
    }
    std::size_t count = parts.size() > keep ? parts.size() - keep : 0;
    std::string reached;
    if (reachWithoutLinks(parts, count, out, reached)) {
        out.dirText = std::move(reached);
        out.rest.assign(parts.begin() + static_cast<std::ptrdiff_t>(count), parts.end());
        return Outcome::reached;
    }
    int links = 0;
    for (;;) {
        // Each link followed starts again from the root with the spliced text,
        // so every directory of the new text is judged like the first ones.
        std::string text = "/";
        out.dir.reset(::open("/", kPathDirFlags));
        if (!out.dir || ::fstat(out.dir.get(), &out.dirStat) != 0) {
            out.error = errno;
            return Outcome::failed;
        }
        std::size_t at = 0;
        Step step = Step::entered;
        Outcome outcome = Outcome::reached;
        for (; at + keep < parts.size(); ++at) {
            step = takeComponent(parts, at, out, text, links, outcome);
            if (step != Step::entered) break;
        }
        if (step == Step::followed) continue;
        out.dirText = text;
        out.rest.assign(parts.begin() + static_cast<std::ptrdiff_t>(at), parts.end());
        return outcome;
    }
}

} // namespace

Outcome resolve(const char *path, Resolved &out) { return resolveAllBut(path, out, 1); }

Outcome resolveDir(const char *path, Resolved &out) { return resolveAllBut(path, out, 0); }

int makeMissingParents(Resolved &out, mode_t mode, void (*modeNotSet)(const char *path), std::string &failedPath) {
    while (out.rest.size() > 1) {
        const char *name = out.rest.front().c_str();
        std::string path = out.dirText.size() > 1 ? out.dirText + "/" + name : "/" + out.rest.front();
        UniqueFd dir;
        // One that another request made meanwhile (before this mkdirat, or
        // after it, already holding that request's directories) is a parent
        // as good as one made here when it is root's and no one else may
        // write it. Only one proven just made gets the mode.
        MadeDir made = makeDirAt(out.dir.get(), name, mode, IfThere::takeKeptDirectory, dir);
        if (made == MadeDir::failed || made == MadeDir::unconfirmed) {
            failedPath = path;
            return -1;
        }
        if (made == MadeDir::modeNotSet) modeNotSet(path.c_str());
        if (::fstat(dir.get(), &out.dirStat) != 0) {
            failedPath = path;
            return -1;
        }
        out.dir = std::move(dir);
        out.dirText = std::move(path);
        out.rest.erase(out.rest.begin());
    }
    return 0;
}

ProtectedIds::ProtectedIds() noexcept {
    for (const char *dir : kProtectedDirs) {
        std::size_t len = strlen(dir);
        if (len > 1 && dir[len - 1] == '/') continue;
        if (::stat(dir, &ids_[count_]) == 0) ++count_;
    }
}

bool ProtectedIds::contains(const struct stat &st) const noexcept {
    for (std::size_t i = 0; i < count_; ++i)
        if (walk::sameObject(ids_[i], st)) return true;
    return false;
}

namespace {

// The object named, and what a link there leads to: a link to a protected
// directory is refused too, though only the link would be touched.
bool protectedByIdentity(const Resolved &r, const ProtectedIds &ids) noexcept {
    struct stat st;
    if (::fstatat(r.dir.get(), r.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && ids.contains(st)) return true;
    return ::fstatat(r.dir.get(), r.name(), &st, 0) == 0 && ids.contains(st);
}

bool refusesResolved(const char *path, Resolved &out, Outcome &outcome, const ProtectedIds &ids) {
    std::vector<std::string> written;
    if (!requestComponents(path, written)) return true; // no working directory: cannot decide
    if (listedSpelling(joined(written))) return true;
    outcome = resolve(path, out);
    if (outcome == Outcome::unsafe) return true;
    if (listedSpelling(out.text())) return true;
    return outcome == Outcome::reached && protectedByIdentity(out, ids);
}

} // namespace

bool refuses(const char *path, Resolved &out, Outcome &outcome, const ProtectedIds &ids) noexcept {
    outcome = Outcome::failed;
    if (!path || !*path) return false;
    try {
        return refusesResolved(path, out, outcome, ids);
    } catch (...) {
        return true; // a guard that cannot decide refuses
    }
}

} // namespace guard
