// accounts.cpp: the user and group lookups, made the one way with the one
// cap that the interface library and the provider use, and the principal of
// the running user.
#include "accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <new>
#include <string_view>
#include <vector>

#include "accountLookup.h"
#include "cimapi.h"
#include "homeDirContract.h"

namespace cimom {

namespace {

// What a getpwnam_r-like lookup found, converted, or none. A buffer that
// cannot be had is a failure to allocate, as anywhere else.
template <typename Entry, typename Call, typename Convert>
auto lookUp(int sizeName, Call call, Convert convert) -> std::optional<decltype(convert(Entry{}))> {
    AccountEntry<Entry> held;
    Entry *found = nullptr;
    switch (lookUpAccount(sizeName, call, held, &found)) {
    case Lookup::found: return convert(*found);
    case Lookup::notFound: return std::nullopt;
    case Lookup::outOfMemory: break;
    }
    throw std::bad_alloc();
}

template <typename Call>
std::optional<Account> lookUpUser(Call lookup) {
    return lookUp<passwd>(_SC_GETPW_R_SIZE_MAX, lookup,
                          [](const passwd &p) { return Account{p.pw_name, p.pw_uid, p.pw_gid}; });
}

struct Group {
    std::string name;
    gid_t gid = 0;
};

template <typename Call>
std::optional<Group> lookUpGroup(Call lookup) {
    return lookUp<group>(_SC_GETGR_R_SIZE_MAX, lookup, [](const group &g) { return Group{g.gr_name, g.gr_gid}; });
}

std::optional<Group> groupById(gid_t gid) {
    return lookUpGroup([&](group *e, char *b, size_t n, group **r) { return getgrgid_r(gid, e, b, n, r); });
}

std::string_view withoutTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

// Closes the enumeration of the user database that setpwent opened.
struct PasswdEnumeration {
    PasswdEnumeration() { setpwent(); }
    ~PasswdEnumeration() { endpwent(); }
    PasswdEnumeration(const PasswdEnumeration &) = delete;
    PasswdEnumeration &operator=(const PasswdEnumeration &) = delete;
};

} // namespace

std::optional<Account> accountByName(const std::string &name) {
    return lookUpUser([&](passwd *e, char *b, size_t n, passwd **r) { return getpwnam_r(name.c_str(), e, b, n, r); });
}

std::optional<Account> accountByUid(uid_t uid) {
    return lookUpUser([&](passwd *e, char *b, size_t n, passwd **r) { return getpwuid_r(uid, e, b, n, r); });
}

std::vector<Account> accountsWithHome(const std::string &home) {
    std::vector<Account> found;
    const std::string_view wanted = withoutTrailingSlashes(home);
    PasswdEnumeration enumeration;
    AccountEntry<passwd> held;
    for (;;) {
        passwd *next = nullptr;
        const Lookup got = lookUpAccount(
            _SC_GETPW_R_SIZE_MAX, [](passwd *e, char *b, size_t n, passwd **r) { return getpwent_r(e, b, n, r); },
            held, &next);
        if (got == Lookup::outOfMemory) throw std::bad_alloc();
        if (got == Lookup::notFound) return found;
        if (next->pw_dir && withoutTrailingSlashes(next->pw_dir) == wanted)
            found.push_back({next->pw_name, next->pw_uid, next->pw_gid});
    }
}

std::optional<gid_t> groupByText(const std::string &text) {
    std::optional<Group> named =
        lookUpGroup([&](group *e, char *b, size_t n, group **r) { return getgrnam_r(text.c_str(), e, b, n, r); });
    if (named) return named->gid;
    unsigned long long number = 0;
    if (!contract::parseDecimal(text.c_str(), contract::kMaxId, &number)) return std::nullopt;
    std::optional<Group> numbered = groupById(static_cast<gid_t>(number));
    if (!numbered) return std::nullopt;
    return numbered->gid;
}

std::string groupName(gid_t gid) { return groupNameOf(gid).value_or(std::to_string(gid)); }

std::optional<std::string> groupNameOf(gid_t gid) {
    std::optional<Group> g = groupById(gid);
    if (!g) return std::nullopt;
    return g->name;
}

std::string userName(uid_t uid) {
    std::optional<Account> a = accountByUid(uid);
    return a ? a->name : std::to_string(uid);
}

bool setRunningUserAsPrincipal() {
    std::optional<Account> self = accountByUid(geteuid());
    return self && cim_setPrincipal(self->name.c_str()) == 0;
}

} // namespace cimom
