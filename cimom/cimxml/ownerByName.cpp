// ownerByName.cpp: the uid and group a request leaves out, from the account
// its userName or uid names.
#include "ownerByName.h"

#include <strings.h>

#include "accounts.h"
#include "homeDirContract.h"

namespace cimxml {
namespace {

// The index of the first property of that name in any letter case, as the
// provider looks them up; the count when there is none.
std::size_t indexOf(const std::vector<NamedValue> &props, contract::PropertyIndex property) {
    std::size_t i = 0;
    while (i < props.size() && strcasecmp(props[i].name.c_str(), contract::propNames[property]) != 0) ++i;
    return i;
}

// The property's text, none when it is not there, has no value or is blank.
std::optional<std::string> textOf(const std::vector<NamedValue> &props, contract::PropertyIndex property) {
    std::size_t i = indexOf(props, property);
    if (i == props.size() || !props[i].value || contract::trimmedText(*props[i].value).empty()) return std::nullopt;
    return props[i].value;
}

void setText(std::vector<NamedValue> *props, contract::PropertyIndex property, std::string text) {
    std::size_t i = indexOf(*props, property);
    if (i == props->size()) props->push_back({contract::propNames[property], "string", std::nullopt});
    (*props)[i].value = std::move(text);
}

} // namespace

std::optional<std::string> fillOwnerByName(std::vector<NamedValue> *properties) {
    std::optional<std::string> user = textOf(*properties, contract::kUserName);
    if (user && !textOf(*properties, contract::kUid)) {
        std::optional<cimom::Account> account = cimom::accountByName(*user);
        if (!account) return "userName '" + *user + "' names no user, and no uid is given";
        setText(properties, contract::kUid, std::to_string(account->uid));
    }
    std::optional<std::string> uidText = textOf(*properties, contract::kUid);
    uid_t uid = 0;
    if (textOf(*properties, contract::kPrimaryGroup) || !uidText || !contract::parseUserId(uidText->c_str(), &uid))
        return std::nullopt;
    if (std::optional<cimom::Account> owner = cimom::accountByUid(uid))
        setText(properties, contract::kPrimaryGroup, std::to_string(owner->gid));
    return std::nullopt;
}

} // namespace cimxml
