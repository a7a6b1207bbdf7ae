// listenSocket.cpp: a listening socket for an address given as text.
#include "listenSocket.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace cimxml::http {
namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo *a) const noexcept { freeaddrinfo(a); }
};

constexpr int kListenBacklog = 1024;

} // namespace

// The socket refuses an address in use: SO_REUSEADDR only lets a restart
// bind while old connections linger, and without SO_REUSEPORT a second
// server cannot share the port and split the requests.
UniqueFd listenSocket(const std::string &address, int port, std::string *error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        *error = gai_strerror(rc);
        return UniqueFd();
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
    UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int yes = 1;
    if (fd.get() < 0 || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd.get(), kListenBacklog) != 0) {
        *error = std::strerror(errno);
        return UniqueFd();
    }
    return fd;
}

} // namespace cimxml::http
