// loadClient.cpp: blocking sockets with poll-bounded reads, plain or
// through OpenSSL; an answer is whole when its head and Content-Length
// bytes have come.
#include "loadClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace bench {
namespace {

// The answer's total length once its head is in, else 0.
size_t wholeLength(const std::string &raw) {
    // The blank line that ends the head; until it arrives the length is unknown, and 0 makes
    // roundTrip() read on.
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    // Each pass looks at the header after one CRLF. With a 15-byte status line, a 17-byte
    // "Content-Length: 5" header and a 5-byte body, end is 34 and the result 34 + 4 + 5 = 43.
    for (size_t at = raw.find("\r\n"); at < end; at = raw.find("\r\n", at + 2)) {
        if (strncasecmp(raw.c_str() + at + 2, "Content-Length:", 15) == 0)
            return end + 4 + size_t(std::atol(raw.c_str() + at + 17));
    }
    // Without a Content-Length the answer ends with its head.
    return end + 4;
}

bool waitReadable(int fd, LoadClock::time_point until) {
    // Truncated to whole milliseconds, so less than one left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - LoadClock::now()).count();
    pollfd p{fd, POLLIN, 0};
    return left > 0 && ::poll(&p, 1, int(left)) > 0;
}

} // namespace

SslCtxPtr clientTls(const std::string &caFile) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) return nullptr;
    // Makes SSL_connect fail when the server's certificate does not verify against caFile.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

int connectFrom(int port, const char *from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    // The source port stays 0, so the kernel picks a free one for each connection.
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(uint16_t(port));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    int yes = 1;
    // Small requests go out at once instead of waiting for earlier data to be acknowledged, which
    // would distort the latencies.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

LoadConnection::LoadConnection(int port, const char *from, SSL_CTX *tls) : fd_(connectFrom(port, from)) {
    if (fd_ < 0 || !tls) return;
    ssl_.reset(SSL_new(tls));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1 || SSL_connect(ssl_.get()) != 1) {
        // SSL_set_fd leaves the socket with the caller, so it is closed separately; -1 then makes
        // ok() false and keeps the destructor from closing it again.
        ssl_.reset();
        ::close(fd_);
        fd_ = -1;
    }
}

LoadConnection::~LoadConnection() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
}

bool LoadConnection::sendAll(const std::string &bytes) {
    if (ssl_) return SSL_write(ssl_.get(), bytes.data(), int(bytes.size())) == int(bytes.size());
    size_t sent = 0;
    while (sent < bytes.size()) {
        // May take only part of the bytes, hence the loop; a closed peer gives an error here, not
        // SIGPIPE.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

int LoadConnection::roundTrip(const std::string &request, std::chrono::milliseconds limit) {
    answer_.clear();
    if (fd_ < 0 || !sendAll(request)) return 0;
    // One deadline for the whole answer, counted from the end of sending.
    auto until = LoadClock::now() + limit;
    char buf[16 * 1024];
    for (;;) {
        size_t whole = wholeLength(answer_);
        if (whole > 0 && answer_.size() >= whole) break;
        // Bytes OpenSSL has already decrypted are invisible to poll, which could wait in vain for
        // them.
        if (!(ssl_ && SSL_pending(ssl_.get()) > 0) && !waitReadable(fd_, until)) return 0;
        int n = ssl_ ? SSL_read(ssl_.get(), buf, int(sizeof buf)) : int(::recv(fd_, buf, sizeof buf, 0));
        if (n <= 0) return 0;
        answer_.append(buf, size_t(n));
    }
    return answer_.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer_.c_str() + 9) : 0;
}

LatencySummary summarize(std::vector<double> millis, long failures, double seconds) {
    LatencySummary s;
    s.requests = long(millis.size());
    s.failures = failures;
    s.seconds = seconds;
    if (millis.empty()) return s;
    std::sort(millis.begin(), millis.end());
    // With 10 sorted samples p50 is index 5 and p99 index 9; the cap keeps the index inside the
    // vector.
    auto at = [&](double q) { return millis[std::min(millis.size() - 1, size_t(q * double(millis.size())))]; };
    s.p50Ms = at(0.50);
    s.p99Ms = at(0.99);
    s.maxMs = millis.back();
    return s;
}

} // namespace bench
