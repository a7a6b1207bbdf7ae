// policyCheck.cpp: reads the policy line by line for the warnings, and asks
// cim_checkRights, as each user, for what the users may do: the verdict is
// the library's, not a second reading of the grammar.
#include "policyCheck.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts.h"
#include "cimapi.h"
#include "homeDirContract.h"
#include "policyText.h"
#include "report.h"
#include "requests.h"

namespace cimom {

namespace {

constexpr const char *kAuthorizations[] = {contract::kReadRight, contract::kManageRight};

// The line is split as the authorization check splits it.
std::string trim(const std::string &s) { return std::string(policy::trim(s)); }
using policy::hasSpace;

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

// "user: item, item [under dir...]"; none for a malformed line.
std::optional<Line> parseLine(const std::string &text) {
    std::size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    Line line{trim(text.substr(0, colon)), {}};
    if (line.user.empty() || hasSpace(line.user)) return std::nullopt;
    std::string_view items, scopes;
    const std::string after = text.substr(colon + 1);
    if (policy::splitAtUnder(after, &items, &scopes) && !policy::scopesWellFormed(scopes)) return std::nullopt;
    const std::string rest(items);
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

// Where a user holds an authorization: nowhere, everywhere, or under the
// directories listed.
struct Reach {
    bool held = false;
    std::vector<std::string> under; // empty: everywhere, when held
};

struct Grants {
    Reach read, manage;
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

Reach reachOf(const char *authorization) {
    char scopes[8192];
    Reach r;
    int where = cim_rightsScopes(kDefaultClass, authorization, scopes, sizeof scopes);
    r.held = where != 0;
    std::istringstream words(where == 2 ? scopes : "");
    for (std::string dir; words >> dir;) r.under.push_back(dir);
    return r;
}

// What the user holds, asked of the library as that user.
Grants grantsOf(const std::string &user) {
    static_assert(std::size(kAuthorizations) == 2);
    cim_setPrincipal(user.c_str());
    Grants g{reachOf(kAuthorizations[0]), reachOf(kAuthorizations[1])};
    cim_setPrincipal(nullptr);
    return g;
}

std::string underText(const Reach &r) {
    std::string text;
    for (const std::string &dir : r.under) text += (text.empty() ? " under " : " ") + dir;
    return text;
}

std::string mayText(const std::string &user, const Grants &g) {
    const bool scoped = !g.read.under.empty() || !g.manage.under.empty();
    if (g.read.held && g.manage.held && !scoped) return user + " may read and manage home directories";
    if (g.read.held && g.manage.held)
        return user + " may read home directories" + underText(g.read) + " and manage them" + underText(g.manage);
    if (g.read.held) return user + " may read home directories" + underText(g.read);
    if (g.manage.held) return user + " may manage home directories" + underText(g.manage);
    return user + " may do nothing";
}

// A manage grant without a scope reaches every directory of the machine,
// not only its homes; root holds everything whatever the file says.
void warnUnscoped(const std::string &file, const std::string &user, const Grants &g, Findings *f) {
    std::optional<Account> account = accountByName(user);
    if (!g.manage.held || !g.manage.under.empty() || (account && account->uid == 0)) return;
    f->warnings.push_back(file + ": " + user + "'s " + contract::kManageRight +
                          " is not scoped, so it reaches every directory: add \"under /home\" (or where the homes "
                          "are) to its line");
}

// The verdict: a summary when the file cannot be checked at all, else the
// findings and each user's grants.
struct Verdict {
    std::string summary;
    bool checked = false;
    Findings findings;
    std::vector<std::pair<std::string, Grants>> grants;
};

Verdict unchecked(std::string summary) {
    Verdict v;
    v.summary = std::move(summary);
    return v;
}

Verdict check(const std::string &file) {
    // The library's own verdict on whether the file may be believed: one
    // that others could write grants nothing, whatever its lines say.
    char why[PATH_MAX + 128];
    int trust = cim_checkTrustedFile(file.c_str(), why, sizeof why);
    if (trust == 1) return unchecked(file + ": cannot be read: " + std::strerror(ENOENT));
    if (trust != 0) return unchecked(file + ": grants nothing: " + why);
    Verdict v;
    v.checked = true;
    checkLines(file, &v.findings);
    cim_setPolicyFile(file.c_str());
    for (const std::string &user : v.findings.users) {
        v.grants.emplace_back(user, grantsOf(user));
        warnUnscoped(file, user, v.grants.back().second, &v.findings);
    }
    const std::size_t n = v.findings.warnings.size();
    v.summary = file + ": " + (n == 0 ? "no warnings" : std::to_string(n) + (n == 1 ? " warning" : " warnings"));
    return v;
}

void printJson(const std::string &file, const Verdict &v, bool ok) {
    nlohmann::ordered_json users = nlohmann::ordered_json::object();
    for (const auto &[user, g] : v.grants)
        users[user] = {{"read", g.read.held}, {"manage", g.manage.held}, {"readUnder", g.read.under},
                       {"manageUnder", g.manage.under}};
    nlohmann::ordered_json j{
        {"schema", kJsonSchema},     {"command", "check-policy"}, {"ok", ok},
        {"status", ok ? 0 : 1},      {"summary", v.summary},      {"path", file},
        {"users", users},            {"warnings", v.findings.warnings},
    };
    std::cout << j.dump(2) << "\n";
}

} // namespace

int runCheckPolicy(const std::string &file, bool json) {
    const Verdict v = check(file);
    const bool ok = v.checked && v.findings.warnings.empty();
    if (json) {
        printJson(file, v, ok);
    } else {
        std::cout << v.summary << "\n";
        for (const auto &[user, g] : v.grants) std::cout << mayText(user, g) << "\n";
        for (const std::string &w : v.findings.warnings) std::cout << "warning: " << w << "\n";
    }
    return ok ? 0 : 1;
}

} // namespace cimom
