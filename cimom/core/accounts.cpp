// accounts.cpp: getpwnam_r and getpwuid_r with a buffer that grows until the
// entry fits, and the principal of the running user.
#include "accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cimapi.h"

namespace cimom {

namespace {

template <typename Lookup>
std::optional<Account> lookUp(Lookup lookup) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        passwd entry{};
        passwd *found = nullptr;
        int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        return Account{found->pw_name, found->pw_uid, found->pw_gid};
    }
}

} // namespace

std::optional<Account> accountByName(const std::string &name) {
    return lookUp([&](passwd *e, char *b, size_t n, passwd **r) { return getpwnam_r(name.c_str(), e, b, n, r); });
}

std::optional<Account> accountByUid(uid_t uid) {
    return lookUp([&](passwd *e, char *b, size_t n, passwd **r) { return getpwuid_r(uid, e, b, n, r); });
}

bool setRunningUserAsPrincipal() {
    std::optional<Account> self = accountByUid(geteuid());
    return self && cim_setPrincipal(self->name.c_str()) == 0;
}

} // namespace cimom
