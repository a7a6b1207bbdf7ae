// loadClient.h: the clients of the server load run. A client is one
// connection (plain or TLS) from a chosen loopback address that sends
// whole requests and reads whole answers; the timings of many of them are
// gathered into rates and percentiles.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace bench {

using LoadClock = std::chrono::steady_clock;

struct SslFree {
    void operator()(SSL *ssl) const noexcept { SSL_free(ssl); }
};
struct SslCtxFree {
    void operator()(SSL_CTX *ctx) const noexcept { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A client context that trusts the one certificate given.
SslCtxPtr clientTls(const std::string &caFile);

class LoadConnection {
public:
    // Connects to 127.0.0.1:port from `from`; TLS when tls is set.
    LoadConnection(int port, const char *from, SSL_CTX *tls);
    ~LoadConnection();
    LoadConnection(const LoadConnection &) = delete;
    LoadConnection &operator=(const LoadConnection &) = delete;

    bool ok() const { return fd_ >= 0; }
    // Sends the request and reads its answer: the HTTP status, 0 when the
    // connection failed or the answer did not come within `limit`.
    int roundTrip(const std::string &request, std::chrono::milliseconds limit);
    // The status line, headers and body of the last answer.
    const std::string &answer() const { return answer_; }

private:
    bool sendAll(const std::string &bytes);
    int fd_ = -1;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::string answer_;
};

// A loopback socket from `from` that only connects: for idle and trickling
// connections. -1 on failure.
int connectFrom(int port, const char *from);

struct LatencySummary {
    long requests = 0;
    long failures = 0;
    double seconds = 0;
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
    double perSecond() const { return seconds > 0 ? double(requests) / seconds : 0; }
};

LatencySummary summarize(std::vector<double> millis, long failures, double seconds);

} // namespace bench
