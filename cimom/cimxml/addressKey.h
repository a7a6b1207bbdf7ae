// addressKey.h: the key a client address counts under, for the limit of
// connections per address and for the login guard alike.
#pragma once

#include <string>

namespace cimxml {

// An IPv4 address as it is, also when a dual-stack listener sees it as
// ::ffff:a.b.c.d; an IPv6 address by its /64, which one client holds as a
// whole; anything else as it is.
std::string addressKey(const std::string &address);

} // namespace cimxml
