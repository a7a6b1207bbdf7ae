// connection.cpp: a non-blocking socket behind httplib's Stream, every wait
// cut short by the request's deadline, every read counted against its byte
// budget, plain or through OpenSSL.
#include "connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace cimxml {
namespace {

using Clock = std::chrono::steady_clock;
// The longest single wait between two looks at `stopping`, so an idle connection notices a
// shutdown within about this time.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

// For a family other than IPv4 and IPv6 the text is empty and *port stays untouched, so the caller
// sets its own default first.
std::string addressText(const sockaddr_storage &a, int *port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        *port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        *port = ntohs(v6->sin6_port);
    }
    return text;
}

// Adapts one socket to httplib. It owns neither the descriptor nor the SSL object, and it keeps a
// reference to the limits, so all three must outlive its use. A null ssl_ means plain traffic.
class BoundedStream final : public httplib::Stream {
public:
    BoundedStream(int fd, SSL *ssl, const ConnectionLimits &limits) : fd_(fd), ssl_(ssl), limits_(limits) {}

    // A new request: a fresh deadline and byte budget.
    void startRequest() {
        // Must run before the handshake and before each request: the initial deadline is already
        // past and the budget is zero, so read() would refuse at once.
        deadline_ = Clock::now() + limits_.requestTime;
        left_ = limits_.requestBytes;
    }

    bool handshake() {
        // SSL_accept returns 1 once the handshake is complete. Running it as a read puts its waits
        // under the deadline; its bytes don't count against the budget.
        return io([this] { return ssize_t(SSL_accept(ssl_)); }, true) > 0;
    }

    // Waits for the next request, checking `stopping` as it goes.
    bool awaitRequest(const std::function<bool()> &stopping) const {
        auto end = Clock::now() + limits_.keepAlive;
        while (!stopping()) {
            // The slice shrinks near the end: a keep-alive of 250 ms waits about 100, 100 and 50
            // ms. A hang-up also ends the wait with true, and the next read then finds it.
            if (pending() || waitFor(POLLIN, std::min<Clock::duration>(kStopCheck, end - Clock::now()))) return true;
            if (Clock::now() >= end) return false;
        }
        return false;
    }

    bool is_readable() const override { return pending() || waitFor(POLLIN, readWait()); }
    bool is_writable() const override { return waitFor(POLLOUT, limits_.readTimeout); }

    ssize_t read(char *ptr, size_t size) override {
        // A spent budget or a passed deadline looks like a failed read, not like an end of stream.
        if (left_ == 0 || Clock::now() >= deadline_) return -1;
        // Asking for no more than the budget keeps left_ from wrapping below zero. With 1000 bytes
        // left and a buffer of 4096, 1000 are asked for; if 600 arrive, 400 remain. INT_MAX
        // applies because SSL_read takes an int.
        size = std::min({size, left_, size_t(INT_MAX)});
        ssize_t n = io([&] { return ssl_ ? ssize_t(SSL_read(ssl_, ptr, int(size))) : ::recv(fd_, ptr, size, 0); },
                       true);
        if (n > 0) left_ -= size_t(n);
        return n;
    }

    // May send less than asked and returns the count sent. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the process.
    ssize_t write(const char *ptr, size_t size) override {
        size = std::min(size, size_t(INT_MAX));
        return io([&] { return ssl_ ? ssize_t(SSL_write(ssl_, ptr, int(size))) : ::send(fd_, ptr, size, MSG_NOSIGNAL); },
                  false);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { name(getpeername, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { name(getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    // Bytes OpenSSL has already decrypted no longer show up in poll(), so they are asked about
    // before any wait; otherwise a request already received could sit until the timeout.
    bool pending() const { return ssl_ && SSL_pending(ssl_) > 0; }

    // Silence allowed now: the read timeout, or less when the deadline is nearer.
    Clock::duration readWait() const {
        // With a read timeout of 5 s and a deadline 2 s away this gives 2 s; past the deadline it
        // gives zero, which polls without blocking.
        return std::max<Clock::duration>(Clock::duration::zero(), std::min<Clock::duration>(limits_.readTimeout, deadline_ - Clock::now()));
    }

    bool waitFor(short events, Clock::duration limit) const {
        pollfd p{fd_, events, 0};
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        int rc;
        do {
            rc = ::poll(&p, 1, int(std::max<long long>(0, ms)));
        } while (rc < 0 && errno == EINTR);
        // An error or hang-up on the socket counts as ready too, and the operation tried next
        // reports it.
        return rc > 0;
    }

    // Runs op until it moves bytes (or completes), waiting as the socket or
    // the TLS layer asks; <= 0 on end of stream, an error or a timeout.
    template <typename Op>
    ssize_t io(Op op, bool reading) {
        for (;;) {
            // SSL_get_error reads the thread's error queue: only this call's errors may be in it.
            if (ssl_) ERR_clear_error();
            ssize_t n = op();
            if (n > 0) return n;
            short want = reading ? POLLIN : POLLOUT;
            if (ssl_) {
                int e = SSL_get_error(ssl_, int(n));
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return -1;
                // TLS may need to write in order to read, or the reverse, so its own request
                // overrides the direction of the call. The loop then repeats op with the same
                // buffer and length, as OpenSSL expects of a retry.
                want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            } else if (n == 0) {
                // Only a plain socket reports the end of the stream as 0; over TLS it comes back
                // as -1 above.
                return 0;
            } else if (errno == EINTR) {
                continue;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return -1;
            }
            if (!waitFor(want, reading ? readWait() : limits_.readTimeout)) return -1;
        }
    }

    void name(int (*get)(int, sockaddr *, socklen_t *), std::string &ip, int &port) const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        // Stays -1, with an empty ip, when the lookup fails or the family is unknown.
        port = -1;
        ip = get(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? addressText(a, &port) : "";
    }

    int fd_;
    SSL *ssl_;
    const ConnectionLimits &limits_;
    Clock::time_point deadline_ = Clock::now();
    size_t left_ = 0;
};

struct SslDeleter {
    void operator()(SSL *ssl) const noexcept { SSL_free(ssl); }
};

} // namespace

// Takes over the socket and closes it on every path. A null ctx means plain; a failed TLS set-up
// or handshake skips the requests and goes straight to closing.
void runConnection(int sock, SSL_CTX *ctx, const ConnectionLimits &limits, const std::function<bool()> &stopping,
                   const std::function<bool(httplib::Stream &, bool, bool &)> &serveOne) {
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    std::unique_ptr<SSL, SslDeleter> ssl(ctx ? SSL_new(ctx) : nullptr);
    BoundedStream stream(sock, ssl.get(), limits);
    bool ready = !ctx || (ssl && SSL_set_fd(ssl.get(), sock) == 1);
    if (ready && ssl) {
        stream.startRequest();
        ready = stream.handshake();
    }
    // With a limit of 3, left runs 3, 2, 1 and the third request is served with the last-request
    // flag true. The loop also ends when serveOne returns false or sets closed.
    for (size_t left = limits.requestsPerConnection; ready && left > 0 && stream.awaitRequest(stopping); --left) {
        stream.startRequest();
        bool closed = false;
        if (!serveOne(stream, left == 1, closed) || closed) break;
    }
    // The closing notice goes out only after a completed handshake. The SSL object is then freed
    // while its descriptor is still open, since close() may hand the number to another connection.
    if (ready && ssl) SSL_shutdown(ssl.get());
    ssl.reset();
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

} // namespace cimxml
