// accounts.cpp: the user and group lookups with a buffer that grows until
// the entry fits, and the principal of the running user.
#include "accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "cimapi.h"
#include "homeDirContract.h"

namespace cimom {

namespace {

// Calls a getpwnam_r-like lookup with a buffer that grows until the entry
// fits; what it found, converted, or none.
template <typename Entry, typename Lookup, typename Convert>
auto lookUp(int sizeHint, Lookup lookup, Convert convert) -> std::optional<decltype(convert(Entry{}))> {
    long hint = sysconf(sizeHint);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        Entry entry{};
        Entry *found = nullptr;
        int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        return convert(*found);
    }
}

template <typename Lookup>
std::optional<Account> lookUpUser(Lookup lookup) {
    return lookUp<passwd>(_SC_GETPW_R_SIZE_MAX, lookup,
                          [](const passwd &p) { return Account{p.pw_name, p.pw_uid, p.pw_gid}; });
}

struct Group {
    std::string name;
    gid_t gid = 0;
};

template <typename Lookup>
std::optional<Group> lookUpGroup(Lookup lookup) {
    return lookUp<group>(_SC_GETGR_R_SIZE_MAX, lookup, [](const group &g) { return Group{g.gr_name, g.gr_gid}; });
}

std::optional<Group> groupById(gid_t gid) {
    return lookUpGroup([&](group *e, char *b, size_t n, group **r) { return getgrgid_r(gid, e, b, n, r); });
}

} // namespace

std::optional<Account> accountByName(const std::string &name) {
    return lookUpUser([&](passwd *e, char *b, size_t n, passwd **r) { return getpwnam_r(name.c_str(), e, b, n, r); });
}

std::optional<Account> accountByUid(uid_t uid) {
    return lookUpUser([&](passwd *e, char *b, size_t n, passwd **r) { return getpwuid_r(uid, e, b, n, r); });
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
