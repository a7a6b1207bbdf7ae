// scopes.cpp: where a scoped grant applies. A path lies in a scope when it
// lies below the scope's directory both as written and where it leads:
// comparing text alone would let a link below the scope lead anywhere.
// Texts are compared in normal form (absolute, no "." or repeated slashes);
// a path that names ".." is in no scope, so no spelling climbs out.

#include "cimapiInternal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace cimapi {

bool normalScopePath(std::string_view text, char (&out)[PATH_MAX]) noexcept {
    if (text.empty() || text.front() != '/') return false;
    size_t used = 0;
    while (!text.empty()) {
        while (!text.empty() && text.front() == '/') text.remove_prefix(1);
        size_t n = text.find('/');
        std::string_view name = text.substr(0, n);
        text.remove_prefix(n == std::string_view::npos ? text.size() : n);
        if (name.empty() || name == ".") continue;
        if (name == "..") return false;
        if (used + 1 + name.size() >= sizeof out) return false;
        out[used++] = '/';
        std::memcpy(out + used, name.data(), name.size());
        used += name.size();
    }
    if (used == 0) out[used++] = '/';
    out[used] = '\0';
    return true;
}

bool resolvedPath(const char *normal, char (&out)[PATH_MAX]) noexcept {
    // The longest part that exists, resolved; what does not exist yet cannot
    // be a link and follows as written. A dangling link leads nowhere known.
    char prefix[PATH_MAX];
    size_t len = std::strlen(normal);
    for (;;) {
        std::memcpy(prefix, normal, len);
        prefix[len] = '\0';
        if (::realpath(prefix, out)) break;
        struct stat st;
        if ((errno != ENOENT && errno != ENOTDIR) || ::lstat(prefix, &st) == 0) return false;
        len = std::max<size_t>(std::string_view(prefix).rfind('/'), 1);
    }
    const char *tail = len == 1 && normal[1] != '\0' ? normal : normal + len;
    if (*tail == '\0') return true;
    size_t used = std::strcmp(out, "/") == 0 ? 0 : std::strlen(out);
    if (used + std::strlen(tail) >= sizeof out) return false;
    std::memcpy(out + used, tail, std::strlen(tail) + 1);
    return true;
}

bool liesBelow(const char *path, const char *dir) noexcept {
    size_t n = std::strlen(dir);
    if (n == 1) return path[0] == '/' && path[1] != '\0';
    return std::strncmp(path, dir, n) == 0 && path[n] == '/';
}

} // namespace cimapi
