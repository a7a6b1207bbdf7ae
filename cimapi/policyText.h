// policyText.h: the white space of the policy file's lines, for the
// authorization check that reads the file and for a front end that checks
// it, so both split a line alike. Not installed.
#pragma once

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

} // namespace policy
