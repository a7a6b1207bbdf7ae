// listenSocket.h: the server's listening sockets, one per address and port.
#pragma once

#include <string>

#include "uniqueFd.h"

namespace cimxml::http {

// A non-blocking socket listening on address:port, which must be free;
// an invalid one with the system's reason in *error.
UniqueFd listenSocket(const std::string &address, int port, std::string *error);

} // namespace cimxml::http
