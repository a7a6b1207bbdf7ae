// policyCheck.cpp: reads the policy line by line for the warnings, and asks
// cim_checkRights, as each user, for what the users may do: the verdict is
// the library's, not a second reading of the grammar.
#include "policyCheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "accounts.h"
#include "cimapi.h"
#include "requests.h"

namespace cimom {

namespace {

constexpr const char *kAuthorizations[] = {"vellmar.admin.usermgr.read", "vellmar.admin.usermgr.manage"};

std::string trim(const std::string &s) {
    auto first = s.find_first_not_of(" \t\r\v\f");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r\v\f") - first + 1);
}

bool hasSpace(const std::string &s) { return s.find_first_of(" \t\r\v\f") != std::string::npos; }

// Whether an item of a line grants at least one authorization there is:
// the name itself, "*", or a family such as "vellmar.admin.*".
bool knownItem(const std::string &item) {
    return std::any_of(std::begin(kAuthorizations), std::end(kAuthorizations), [&](const char *a) {
        std::string_view name = a;
        if (item == "*" || item == name) return true;
        return item.size() >= 2 && item.ends_with(".*") && name.starts_with(item.substr(0, item.size() - 1));
    });
}

struct Line {
    std::string user;
    std::vector<std::string> items;
};

// "user: item, item"; none for a malformed line.
std::optional<Line> parseLine(const std::string &text) {
    std::size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    Line line{trim(text.substr(0, colon)), {}};
    if (line.user.empty() || hasSpace(line.user)) return std::nullopt;
    std::string rest = text.substr(colon + 1);
    for (std::size_t at = 0;;) {
        std::size_t comma = rest.find(',', at);
        std::string item = trim(rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (item.empty() || hasSpace(item)) return std::nullopt;
        line.items.push_back(item);
        if (comma == std::string::npos) return line;
        at = comma + 1;
    }
}

struct Findings {
    std::vector<std::string> users; // known users, in the order the file names them
    std::vector<std::string> warnings;
};

void checkLines(const std::string &file, Findings *f) {
    std::ifstream in(file);
    std::string text;
    for (std::size_t number = 1; std::getline(in, text); ++number) {
        const std::string where = file + ":" + std::to_string(number) + ": ";
        text = trim(text.substr(0, text.find('#')));
        if (text.empty()) continue;
        std::optional<Line> line = parseLine(text);
        if (!line) {
            f->warnings.push_back(where + "malformed line");
            continue;
        }
        if (!accountByName(line->user)) f->warnings.push_back(where + "unknown user '" + line->user + "'");
        else if (std::find(f->users.begin(), f->users.end(), line->user) == f->users.end())
            f->users.push_back(line->user);
        for (const std::string &item : line->items) {
            if (!knownItem(item)) f->warnings.push_back(where + "unknown authorization '" + item + "'");
        }
    }
}

std::string mayText(const std::string &user) {
    bool granted[std::size(kAuthorizations)] = {};
    cim_setPrincipal(user.c_str());
    for (std::size_t i = 0; i < std::size(kAuthorizations); ++i)
        granted[i] = cim_checkRights(kDefaultClass, kAuthorizations[i], nullptr) != 0;
    cim_setPrincipal(nullptr);
    if (granted[0] && granted[1]) return user + " may read and manage home directories";
    if (granted[0]) return user + " may read home directories";
    if (granted[1]) return user + " may manage home directories";
    return user + " may do nothing";
}

} // namespace

int runCheckPolicy(const std::string &file) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
        std::cout << file << ": cannot be read: " << std::strerror(errno) << "\n";
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        std::cout << file << ": not a regular file\n";
        return 1;
    }
    Findings f;
    // Anyone who may write the policy may grant themselves everything.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) f.warnings.push_back(file + " is writable by others");
    checkLines(file, &f);
    cim_setPolicyFile(file.c_str());
    const std::size_t n = f.warnings.size();
    std::cout << file << ": " << (n == 0 ? "no warnings" : std::to_string(n) + (n == 1 ? " warning" : " warnings"))
              << "\n";
    for (const std::string &user : f.users) std::cout << mayText(user) << "\n";
    for (const std::string &w : f.warnings) std::cout << "warning: " << w << "\n";
    return n == 0 ? 0 : 1;
}

} // namespace cimom
