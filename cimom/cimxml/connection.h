// connection.h: one accepted connection, served under limits that hold for
// the whole of each request, not only for each read: a client that sends a
// byte now and then, or headers without end, is dropped all the same. TLS
// runs here too, over the same bounded reads and writes.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include <httplib.h>

namespace cimxml {

struct ConnectionLimits {
    std::chrono::seconds requestTime;   // from the first byte of a request to its last
    std::size_t requestBytes;           // request line, headers and body together
    std::chrono::seconds readTimeout;   // silence allowed inside a request
    std::chrono::seconds keepAlive;     // silence allowed between requests
    std::size_t requestsPerConnection;
};

// Serves requests on `sock` (TLS when ctx is set) until the peer leaves, a
// limit is hit, `stopping` says so between requests, or serveOne returns
// false. serveOne gets the stream, whether this is the connection's last
// request, and sets its third argument when the request asked to close.
// Closes the socket.
void runConnection(int sock, SSL_CTX *ctx, const ConnectionLimits &limits, const std::function<bool()> &stopping,
                   const std::function<bool(httplib::Stream &, bool, bool &)> &serveOne);

} // namespace cimxml
