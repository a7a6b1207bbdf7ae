// providerPath.cpp: the provider's walk of a path, taken by name: enough to
// foretell where it stops, never to act on what is found.
#include "providerPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits.h>
#include <vector>

#include "pathRules.h"

namespace cimom {

namespace {

std::string below(const std::string &dir, const std::string &name) { return (dir == "/" ? "" : dir) + "/" + name; }

// The link's target; empty when it cannot be read or would not fit the
// provider's buffer.
std::string linkTarget(const std::string &link) {
    std::vector<char> target(PATH_MAX + 1);
    ssize_t n = readlink(link.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return "";
    return std::string(target.data(), static_cast<std::size_t>(n));
}

} // namespace

PathWalk walkAsProvider(const std::string &path) {
    std::vector<std::string> parts;
    contract::appendComponents(path, parts);
    int links = 0;
    // Each link followed starts again from the root with the spliced text,
    // as the provider's walk does.
    for (;;) {
        std::string dir = "/";
        struct stat dirStat;
        if (stat("/", &dirStat) != 0) return {PathWalk::Stop::unexaminable, dir, 0, errno};
        bool followed = false;
        for (std::size_t at = 0; at + 1 < parts.size() && !followed; ++at) {
            const std::string next = below(dir, parts[at]);
            struct stat st;
            if (lstat(next.c_str(), &st) != 0) {
                const int error = errno;
                return {error == ENOENT ? PathWalk::Stop::missing : PathWalk::Stop::unexaminable, next, 0, error};
            }
            if (S_ISDIR(st.st_mode)) {
                dir = next;
                dirStat = st;
                continue;
            }
            if (!S_ISLNK(st.st_mode)) return {PathWalk::Stop::notDirectory, next, st.st_mode, 0};
            const std::string target = linkTarget(next);
            if (!contract::followsLink(st, dirStat) || ++links > contract::kMaxLinks || target.empty())
                return {PathWalk::Stop::unsafeLink, next, st.st_mode, 0};
            std::vector<std::string> spliced;
            if (target.front() != '/') contract::appendComponents(dir, spliced);
            contract::appendComponents(target, spliced);
            spliced.insert(spliced.end(), parts.begin() + static_cast<std::ptrdiff_t>(at) + 1, parts.end());
            parts = std::move(spliced);
            followed = true;
        }
        if (!followed) return {PathWalk::Stop::reached, dir, 0, 0};
    }
}

} // namespace cimom
