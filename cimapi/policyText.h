// policyText.h: the white space of the policy file's lines and the scope
// after "under", for the authorization check that reads the file and for a
// front end that checks it, so both split a line alike. Not installed.
#pragma once

#include <cstddef>
#include <string_view>

namespace policy {

constexpr bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

constexpr std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

constexpr bool hasSpace(std::string_view s) noexcept {
    for (char c : s) {
        if (isSpace(c)) return true;
    }
    return false;
}

// The text after a line's colon split at the word "under": the items
// before it, the scope's directories after it; false when there is none.
constexpr bool splitAtUnder(std::string_view rest, std::string_view *items, std::string_view *scopes) noexcept {
    constexpr std::string_view kUnder = "under";
    for (size_t at = rest.find(kUnder); at != std::string_view::npos; at = rest.find(kUnder, at + 1)) {
        const size_t end = at + kUnder.size();
        if (at > 0 && isSpace(rest[at - 1]) && (end == rest.size() || isSpace(rest[end]))) {
            *items = rest.substr(0, at);
            *scopes = rest.substr(end);
            return true;
        }
    }
    *items = rest;
    *scopes = {};
    return false;
}

// Calls f with each word of a text of words separated by white space.
template <typename F>
constexpr void forEachWord(std::string_view text, F f) noexcept {
    for (;;) {
        while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
        if (text.empty()) return;
        size_t n = 0;
        while (n < text.size() && !isSpace(text[n])) ++n;
        f(text.substr(0, n));
        text.remove_prefix(n);
    }
}

// A scope of at least one directory, each absolute, naming no ".." and
// holding no comma: the directories are separated by spaces, and a comma
// there is a slip rather than part of a name.
constexpr bool scopesWellFormed(std::string_view scopes) noexcept {
    bool any = false, good = true;
    forEachWord(scopes, [&](std::string_view dir) {
        any = true;
        bool dotDot = false;
        for (size_t at = 0; at < dir.size();) {
            size_t end = dir.find('/', at);
            if (end == std::string_view::npos) end = dir.size();
            dotDot = dotDot || dir.substr(at, end - at) == "..";
            at = end + 1;
        }
        good = good && dir.front() == '/' && dir.find(',') == std::string_view::npos && !dotDot;
    });
    return any && good;
}

} // namespace policy
