// accounts.h: the user and group databases as the object manager needs
// them: a user's name, number and primary group, a group's number, each
// looked up by name or by number.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace cimom {

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

std::optional<Account> accountByName(const std::string &name);
std::optional<Account> accountByUid(uid_t uid);
// The accounts whose home the user database names as `home`, compared as
// written but for trailing slashes; only accounts the database lists (a
// directory service that does not enumerate shows none of its own).
std::vector<Account> accountsWithHome(const std::string &home);

// The group a text names as the provider reads it: a group name first,
// then a number. None when neither names a group.
std::optional<gid_t> groupByText(const std::string &text);
// The group's name, or its number as text when it has none.
std::string groupName(gid_t gid);
// The group's name; none when it has none.
std::optional<std::string> groupNameOf(gid_t gid);
// The user's name, or the number as text when it has none.
std::string userName(uid_t uid);

// Makes the running user (the effective uid) the principal of the calling
// thread's requests. False when that uid has no user name.
bool setRunningUserAsPrincipal();

} // namespace cimom
