// httpConnection.h: one client connection of the HTTP server, inside the
// server only: its socket and TLS session, what has been read of its
// request and what is left to write, and the state the event loop reads
// to decide its deadline and whether it may give way to a newcomer.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "helloWatch.h"
#include "httpServer.h"
#include "uniqueFd.h"

namespace cimxml::http {

struct SslDeleter {
    void operator()(SSL *ssl) const noexcept { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

enum class Io { Done, WantRead, WantWrite, Closed };

// What a worker's turn leaves the connection waiting for.
enum class Next { Read, Write, Again, Park, Close };

// What the connection waits for after a read or write that did not finish.
Next waitFor(Io io);

std::string addressText(const sockaddr_storage &a);

// What a connection waits in the event loop for, while no worker holds it.
enum class Parked {
    No,
    Head,    // a head whose login must wait its turn: its body is not read meanwhile
    Request, // a whole request whose login must wait its turn
};

// At most this much is read from a socket at once, and at most this much
// beyond a complete request waits in `in` for its turn.
inline constexpr std::size_t kReadChunk = 16 * 1024;

// What a connection holds besides its buffers, and a TLS session at its
// worst: while its handshake runs (the message being read, the record
// it came in, the handshake's transcript, a ClientHello of at most
// kMaxClientHello), and once it runs, with a record half read. Measured
// with OpenSSL 3.0 at 58 KiB and 37 KiB.
inline constexpr std::size_t kConnectionBytes = 1024;
inline constexpr std::size_t kTlsHandshakeBytes = 64 * 1024;
inline constexpr std::size_t kTlsSessionBytes = 40 * 1024;

struct Connection {
    Connection(uint64_t id, UniqueFd fd, SslPtr ssl, std::string address, std::string key, const ReadLimits &limits);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    Io handshake();
    // One read of at most kReadChunk bytes, appended to `in`.
    Io readSome(std::size_t *got);
    Io writeOut();
    // Reads and drops what the client still sends; Closed at its end.
    Io drain(std::size_t *got);
    // Says goodbye on TLS and shuts the sending side: the client reads
    // the answer to its end, and what it still sends is drained.
    void shutDownWriting();
    // Bytes of the next request already read and not yet used.
    bool pending() const { return !in.empty() || (ssl && SSL_has_pending(ssl.get())); }
    // Whether it may give way to a newcomer over a connection limit, and in
    // what order: lower first, -1 never. Under the server's mutex.
    int yieldRank() const;
    // Whether its client has closed, by what a poll of its socket returned.
    bool clientClosed(short revents) const;
    // When its wait in the event loop ends, after a turn that left it `next`.
    Clock::time_point deadlineAfter(Next next, const ServerLimits &limits) const;
    // A request arriving more slowly than `minRate` bytes a second once its
    // grace has passed holds a slot others could use.
    bool tooSlow(Clock::time_point now, std::size_t minRate, std::chrono::seconds grace) const;
    // What it holds until its client's login has passed, as the server's
    // budget for such connections counts it.
    std::size_t heldBeforeLogin() const;
    // Lets `in` give its memory back once it has been used up.
    void releaseUsedInput() {
        if (in.empty()) std::string().swap(in);
    }

    const uint64_t id;
    UniqueFd fd;
    SslPtr ssl;
    HelloWatch hello; // what ssl reads, until its handshake is encrypted
    bool handshaken = false;
    bool tlsClosed = false; // the close alert has been sent
    Peer peer;
    const std::string key; // what the per-address limit counts it under
    RequestReader reader;
    std::string in, out;
    std::size_t outSent = 0;
    bool closeAfterOut = false;
    std::size_t served = 0;
    std::size_t requestBytes = 0; // of the request arriving, for its minimum rate
    std::size_t drained = 0;      // dropped while lingering
    Clock::time_point opened = Clock::now();
    Clock::time_point requestStart{}, lastByte{}, lastAnswer = opened;
    Parked parked = Parked::No;
    Clock::time_point notBefore{};

    // The loop's view, read and written under the server's mutex.
    bool busy = false;
    bool idle = true;       // between requests: nothing read, nothing to write
    bool lingering = false; // answered and shut for writing; what comes is dropped
    bool counted = true;    // counts against its address's limit
    std::size_t charged = 0; // what it holds before a login, in the server's budget
    Clock::time_point deadline{};

private:
    Io tlsResult(int rc);
};

// The connection of `scope` that gives way to a newcomer: the oldest of
// the first rank there is (see yieldRank), or null when none may. Over an
// address's limit, only one that counts against it makes room.
Connection *firstToGiveWay(const std::vector<Connection *> &scope, bool forAddress);
// In the order they give way to the budget of what connections without a
// login hold: those holding most first, then the oldest.
void sortByBytesHeld(std::vector<Connection *> *connections);

} // namespace cimxml::http
