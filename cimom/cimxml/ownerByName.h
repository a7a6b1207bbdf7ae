// ownerByName.h: the owner of a create or modify named by the account's name
// alone, taken from this host's own user database, so that a client that
// knows only the name (a fleet whose hosts number their users differently)
// never has to resolve it on its own machine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cimRequest.h"

namespace cimxml {

// Where the instance's uid has no value (none sent, no VALUE, blank) and its
// userName names an account here, the uid becomes that account's; then a
// primaryGroup without a value becomes the primary group of the account the
// uid names. Why the request is refused when a userName standing in for the
// uid names no account; none otherwise.
std::optional<std::string> fillOwnerByName(std::vector<NamedValue> *properties);

} // namespace cimxml
