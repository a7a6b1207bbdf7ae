// accounts.h: the user database as the object manager needs it: a user's
// name, number and primary group, looked up by name or by number.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace cimom {

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

std::optional<Account> accountByName(const std::string &name);
std::optional<Account> accountByUid(uid_t uid);

// Makes the running user (the effective uid) the principal of the calling
// thread's requests. False when that uid has no user name.
bool setRunningUserAsPrincipal();

} // namespace cimom
