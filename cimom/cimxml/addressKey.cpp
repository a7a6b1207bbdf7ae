// addressKey.cpp: client addresses reduced to what one client holds.
#include "addressKey.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace cimxml {

// Text that parses as IPv6 is rebuilt from its binary form, so different spellings of one address
// share a key.
std::string addressKey(const std::string &address) {
    in6_addr a{};
    if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &a) != 1) return address;
    char text[INET6_ADDRSTRLEN] = "";
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
        return text;
    }
    // Clearing the low 64 bits makes 2001:db8::5 and 2001:db8::9 both 2001:db8::/64.
    std::memset(a.s6_addr + 8, 0, 8);
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return std::string(text) + "/64";
}

} // namespace cimxml
