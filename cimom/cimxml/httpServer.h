// httpServer.h: the listeners, connections and workers of the front end.
// One thread waits on every socket at once (epoll); a connection costs a
// worker only while bytes of a request are there to read, while the
// request runs and while its answer is written. Idle, slow and half-open
// connections wait in the event loop under limits of their own.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http.h"

namespace cimxml::http {

using Clock = std::chrono::steady_clock;

// What a handler keeps for one connection (a login it has checked, say);
// it is destroyed with the connection.
struct Session {
    virtual ~Session() = default;
};

struct Peer {
    std::string address; // the client's address, as text
    // Set by the handler once a login of this connection has passed: over
    // the connection limit, connections without one give way first.
    bool authenticated = false;
    std::unique_ptr<Session> session;
};

struct Outcome {
    Answer answer;
    bool close = false; // end the connection after this answer
    // When set, the answer is not sent: the connection waits in the event
    // loop, holding no worker, and the same request is served again then.
    Clock::time_point notBefore{};
};

// What becomes of the body of a request whose head has been read.
enum class BodyWelcome {
    Invite,  // read it (after "100 Continue" when the head asks for that)
    Wait,    // ask again at the given time; nothing of it is read meanwhile
    Refuse,  // send the given answer instead and close, the body unread
};

class Handler {
public:
    virtual ~Handler() = default;
    // Asked on a worker when a head with a body has been read, before any
    // of the body is read or room is made for it: whether the body is
    // welcome, when to ask again (*notBefore), or the answer that refuses it.
    virtual BodyWelcome beforeBody(const Request &, Peer &, Answer *, Clock::time_point *) {
        return BodyWelcome::Invite;
    }
    // Runs on a worker, for as long as the request takes.
    virtual Outcome serve(const Request &request, Peer &peer) = 0;
    // The answer to a request that could not be read, by its HTTP status.
    virtual Answer refuse(int status) = 0;
};

// What one connection may hold, and so the server: a connection holds at
// most read.headBytes + 2 * read.lineBytes + 2 * kReadChunk (the head, the
// line being read, what waits behind a complete request) plus a TLS
// session's buffers until its login has passed, and all such connections
// together at most preLoginBytes (beside what those on workers read in
// their turn); after that a body of up to 2 * read.bodyBytes (it grows by
// doubling as it arrives) and one answer.
struct ServerLimits {
    ReadLimits read;
    std::size_t preLoginBytes = std::size_t(192) << 20;
    std::chrono::seconds requestTime{30}; // first byte of a request to its last
    std::chrono::seconds readTimeout{10}; // silence inside a request, or a stalled answer
    std::chrono::seconds keepAlive{5};    // silence between requests
    // A request still arriving, and a TLS handshake, must have come at
    // minRate bytes a second on average over the time past rateGrace.
    std::size_t minRate = 512;
    std::chrono::seconds rateGrace{5};
    // After an answer that closes, what the client still sends is read and
    // dropped for this long, so that its kernel does not reset the
    // connection before the answer is read.
    std::chrono::milliseconds linger{2000};
    std::size_t requestsPerConnection = 100;
    std::size_t maxConnections = 4096;
    std::size_t maxPerAddress = 128;
    int workers = 8;
};

class Server {
public:
    Server(const ServerLimits &limits, Handler &handler);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and listens on address:port, TLS when `tls` is set (the caller
    // keeps it alive longer than the server). The address must be free:
    // false with the system's reason in *error.
    bool listen(const std::string &address, int port, SSL_CTX *tls, std::string *error);
    // Starts the event loop and the workers.
    void start();
    // Closes the listeners and every connection not running a request, and
    // waits up to `limit` for those that are. False when some still run:
    // their threads are left behind and the process must end without
    // unloading what they run.
    bool stop(std::chrono::milliseconds limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace cimxml::http
