// httpConnection.cpp: a connection's reads and writes, plain or over TLS,
// each a step that never waits: a socket that has nothing to give or
// take says so, and the connection goes back to the event loop.
#include "httpConnection.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace cimxml::http {

Next waitFor(Io io) {
    switch (io) {
    case Io::WantRead: return Next::Read;
    case Io::WantWrite: return Next::Write;
    case Io::Closed: return Next::Close;
    case Io::Done: break;
    }
    return Next::Again;
}

std::string addressText(const sockaddr_storage &a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&a)->sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_addr, text, sizeof text);
    return text;
}

Connection::Connection(uint64_t id, UniqueFd fd, SslPtr ssl, std::string address, std::string key,
                       const ReadLimits &limits)
    : id(id), fd(std::move(fd)), ssl(std::move(ssl)), key(std::move(key)), reader(limits) {
    peer.address = std::move(address);
}

// A TLS client is told the session ends; without waiting for its reply.
Connection::~Connection() {
    if (ssl && handshaken && !tlsClosed) SSL_shutdown(ssl.get());
}

Io Connection::tlsResult(int rc) {
    switch (SSL_get_error(ssl.get(), rc)) {
    case SSL_ERROR_WANT_READ: return Io::WantRead;
    case SSL_ERROR_WANT_WRITE: return Io::WantWrite;
    default: return Io::Closed;
    }
}

Io Connection::handshake() {
    ERR_clear_error(); // SSL_get_error reads the thread's queue: only this call's errors
    int rc = SSL_accept(ssl.get());
    return rc == 1 ? Io::Done : tlsResult(rc);
}

Io Connection::readSome(std::size_t *got) {
    char buf[kReadChunk];
    *got = 0;
    for (;;) {
        ssize_t n;
        if (ssl) {
            ERR_clear_error();
            n = SSL_read(ssl.get(), buf, int(sizeof buf));
            if (n <= 0) return tlsResult(int(n));
        } else {
            n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n == 0) return Io::Closed;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Io::WantRead : Io::Closed;
        }
        in.append(buf, std::size_t(n));
        *got = std::size_t(n);
        return Io::Done;
    }
}

Io Connection::writeOut() {
    while (outSent < out.size()) {
        std::size_t left = std::min(out.size() - outSent, std::size_t(INT_MAX));
        ssize_t n;
        if (ssl) {
            ERR_clear_error();
            n = SSL_write(ssl.get(), out.data() + outSent, int(left));
            if (n <= 0) return tlsResult(int(n));
        } else {
            n = ::send(fd.get(), out.data() + outSent, left, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Io::WantWrite : Io::Closed;
        }
        outSent += std::size_t(n);
    }
    std::string().swap(out); // an answer's memory goes with it
    outSent = 0;
    return Io::Done;
}

void Connection::shutDownWriting() {
    if (ssl && handshaken) {
        ERR_clear_error();
        SSL_shutdown(ssl.get());
        tlsClosed = true;
    }
    ::shutdown(fd.get(), SHUT_WR);
    lingering = true;
}

// The raw socket is read: after the close alert nothing more is decrypted.
Io Connection::drain(std::size_t *got) {
    char buf[kReadChunk];
    *got = 0;
    for (;;) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n == 0) return Io::Closed;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Io::WantRead : Io::Closed;
        *got += std::size_t(n);
        drained += std::size_t(n);
        if (*got >= 4 * kReadChunk) return Io::Done;
    }
}

// One answered and lingering gives way first; then one without a login
// that passed, whatever it is doing, since such a client loses nothing it
// was owed; then an idle one of a client that has logged in, whose next
// request is not already waiting. Never one on a worker, nor one with a
// logged-in client's request under way.
int Connection::yieldRank() const {
    if (busy) return -1;
    if (lingering) return 0;
    if (!peer.authenticated) return 1;
    if (idle && !pending()) return 2;
    return -1;
}

Connection *firstToGiveWay(const std::vector<Connection *> &scope, bool forAddress) {
    Connection *chosen = nullptr;
    int chosenRank = -1;
    for (Connection *c : scope) {
        int rank = c->yieldRank();
        if (rank < 0 || (forAddress && !c->counted)) continue;
        bool older = c->lastAnswer < (chosen ? chosen->lastAnswer : Clock::time_point::max());
        if (!chosen || rank < chosenRank || (rank == chosenRank && older)) {
            chosen = c;
            chosenRank = rank;
        }
    }
    return chosen;
}

void sortByBytesHeld(std::vector<Connection *> *connections) {
    std::sort(connections->begin(), connections->end(), [](const Connection *a, const Connection *b) {
        return a->charged != b->charged ? a->charged > b->charged : a->id < b->id;
    });
}

// A plain client may send a request and then shut its side: only an end
// with nothing before it is a close. TLS has said goodbye.
bool Connection::clientClosed(short revents) const {
    char byte;
    return (revents & (POLLHUP | POLLERR)) ||
           ((revents & POLLRDHUP) && (ssl || ::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0));
}

Clock::time_point Connection::deadlineAfter(Next next, const ServerLimits &limits) const {
    if (next == Next::Park) return notBefore;
    if (lingering) return lastAnswer + limits.linger;
    if (next == Next::Write) return Clock::now() + limits.readTimeout;
    if (ssl && !handshaken) return opened + std::min(limits.readTimeout, limits.rateGrace);
    if (reader.started()) return std::min(requestStart + limits.requestTime, lastByte + limits.readTimeout);
    return lastAnswer + limits.keepAlive;
}

std::size_t Connection::heldBeforeLogin() const {
    std::size_t tls = !ssl ? 0 : handshaken ? kTlsSessionBytes : kTlsHandshakeBytes;
    return kConnectionBytes + tls + in.capacity() + out.capacity() + reader.heldBytes();
}

bool Connection::tooSlow(Clock::time_point now, std::size_t minRate, std::chrono::seconds grace) const {
    if (parked != Parked::No || lingering || !out.empty() || !reader.started()) return false;
    auto past = now - requestStart - grace;
    if (past <= Clock::duration::zero()) return false;
    return double(requestBytes) < double(minRate) * std::chrono::duration<double>(past).count();
}

} // namespace cimxml::http

