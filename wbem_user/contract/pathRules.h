// pathRules.h: how the provider walks a request's path from "/", for the
// provider's guard and for a front end that foretells where the walk stops:
// the components of a text, and the links the walk follows.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

namespace contract {

// As many links as the kernel follows in one lookup.
inline constexpr int kMaxLinks = 40;

// Appends the components of `text` to `parts`: empty ones and "." are
// dropped, ".." takes back the one before it (never above the root).
inline void appendComponents(std::string_view text, std::vector<std::string> &parts) {
    while (!text.empty()) {
        std::size_t slash = text.find('/');
        std::string_view part = text.substr(0, slash);
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.emplace_back(part);
    }
}

// A link above the last component is followed only where the link and the
// directory holding it are root's and no one else may write that directory:
// a link a user planted, or a root's link a user hard-linked into a
// directory they may write, never redirects a request.
constexpr bool followsLink(const struct stat &link, const struct stat &dir) noexcept {
    return link.st_uid == 0 && dir.st_uid == 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace contract
