// FloodTest.cpp: "cimom serve" against clients that try to make it hold
// memory or slots: pipelines sent without reading an answer, bodies sent
// without credentials, a refused upload whose answer must still be read,
// and a request that trickles in.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <fstream>

#include "serveFixture.h"

namespace servetest {
namespace {

class Flood : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "runs the server with accounts of its own: needs root";
    }
    ServeProcess &start(const std::vector<std::string> &settings = {}) {
        server_ = std::make_unique<ServeProcess>(settings);
        return *server_;
    }
    std::unique_ptr<ServeProcess> server_;
};

const std::string kAdminAuth = basic(kAdmin.name, kAdmin.password);

// Sends all of `request` over TLS before reading anything, then reads
// until the server closes: what a client that uploads without waiting sees.
std::string tlsExchange(int port, const std::string &request) {
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, void (*)(SSL *)> ssl(SSL_new(ctx.get()), SSL_free);
    int fd = connectTo(port);
    SSL_set_fd(ssl.get(), fd);
    std::string out;
    if (SSL_connect(ssl.get()) == 1) {
        size_t sent = 0;
        while (sent < request.size()) {
            int n = SSL_write(ssl.get(), request.data() + sent, int(request.size() - sent));
            if (n <= 0) break;
            sent += size_t(n);
        }
        char buf[4096];
        for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    }
    close(fd);
    return out;
}

// Sends `bytes` `times` over, without reading, until the socket takes no
// more for a moment; the number of bytes it took.
size_t sendWithoutReading(int fd, const std::string &bytes, size_t times) {
    size_t total = 0;
    for (size_t i = 0; i < times; ++i) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 200) <= 0) break;
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        total += size_t(n);
    }
    return total;
}

// 64 connections pipelining requests that need no login, none reading its
// answers: each connection holds one request and one read beyond it, so
// the server grows by little more than its kernel buffers, not by what
// was sent (a reader taking 64 KiB a turn grew by hundreds of MiB).
TEST_F(Flood, PipelinesSentWithoutReadingHoldOneRequestAtATime) {
    ServeProcess &s = start();
    long before = s.memoryKiB();
    std::string pipeline;
    for (int i = 0; i < 2000; ++i) pipeline += "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    std::vector<int> fds;
    size_t sent = 0;
    for (int i = 0; i < 64; ++i) fds.push_back(connectTo(s.port(), ("127.0.1." + std::to_string(i)).c_str()));
    for (int round = 0; round < 40; ++round)
        for (int fd : fds) sent += sendWithoutReading(fd, pipeline, 1);
    long peak = s.memoryKiB("VmHWM");
    std::printf("pipelines: %zu MiB sent on 64 connections unread: server %ld -> peak %ld KiB\n", sent >> 20, before,
                peak);
#ifndef WBEM_SANITIZED
    // A sanitizer's allocator keeps what is freed in quarantine and adds
    // shadow memory, so its figure says nothing of what the server holds.
    EXPECT_LT(peak - before, 16 * 1024);
#endif
    for (int fd : fds) close(fd);
}

// Waits until nothing sent to the listeners on these ports is left unread
// in an established connection (the receive queues of /proc/net/tcp): the
// server has taken all it will take.
void waitUntilAllRead(std::initializer_list<int> ports) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (bool unread = true; unread && std::chrono::steady_clock::now() < end;) {
        unread = false;
        std::ifstream in("/proc/net/tcp");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            unsigned port = 0, state = 0, rx = 0;
            if (std::sscanf(line.c_str(), "%*d: %*x:%x %*x:%*x %x %*x:%x", &port, &state, &rx) != 3) continue;
            for (int p : ports) unread = unread || (int(port) == p && state == 1 && rx > 0);
        }
        if (unread) std::this_thread::yield();
    }
}

// A TLS record of a ClientHello announcing `length` bytes, of which the
// record brings all but a few: the server makes room for all of it.
std::string helloRecord(size_t length) {
    std::string body(std::min<size_t>(length, 16000), '\0');
    std::string hello = {char(1), char(length >> 16), char(length >> 8), char(length)};
    hello += body;
    return std::string{char(22), 3, 1, char(hello.size() >> 8), char(hello.size())} + hello;
}

// Connections without a login, each holding what it may: a head all but
// its last line, or a TLS handshake with a ClientHello of 16 KiB all but
// come; many times what the budget allows. The server holds no more than
// the manual's bound before a login (the budget, a turn's reading of each
// worker, the allocator's keep), those holding most giving way, and a
// client that logs in is served. A ClientHello announced longer than
// 16 KiB ends its connection at once.
TEST_F(Flood, HoldsNoMoreThanItsBudgetBeforeALogin) {
    constexpr long kBudgetKiB = 16 * 1024;
    ServeProcess &s = start({"--max-pre-login-bytes", std::to_string(kBudgetKiB * 1024), ServeProcess::kHttps});
    std::string head = "POST /cimom HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 96; ++i) head += "X-" + std::to_string(i) + ": " + std::string(316, 'a') + "\r\n";
    const std::string hello = helloRecord(16 * 1024);
    long idle = s.memoryKiB();
    std::vector<int> fds;
    for (int i = 0; i < 800; ++i) {
        std::string from = "127.0.2." + std::to_string(1 + i % 20);
        for (auto [port, bytes] : {std::pair<int, const std::string *>{s.port(), &head}, {s.httpsPort(), &hello}}) {
            fds.push_back(connectTo(port, from.c_str()));
            (void)!send(fds.back(), bytes->data(), bytes->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    waitUntilAllRead({s.port(), s.httpsPort()});
    long grown = s.memoryKiB("VmHWM") - idle;
    std::printf("before a login: 800 heads and 800 ClientHellos, budget %ld MiB: server grew by %ld KiB\n",
                kBudgetKiB / 1024, grown);
#ifndef WBEM_SANITIZED
    constexpr long kThreads = 8; // the default
    EXPECT_LE(grown, kBudgetKiB + kThreads * 1024);
#endif
    EXPECT_EQ(sendRaw(s.port(), cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth)).status, 200);
    for (int fd : fds) close(fd);

    int tooLong = connectTo(s.httpsPort());
    std::string announced = helloRecord(16 * 1024 + 1);
    ASSERT_EQ(send(tooLong, announced.data(), 9, MSG_NOSIGNAL), 9);
    EXPECT_EQ(readAll(tooLong, 5), "") << "closed at once";
    close(tooLong);
}

// A body is never read for a client whose login fails: the answer comes
// as soon as the head is complete, and the connection closes.
TEST_F(Flood, AnswersAHeadWithoutCredentialsBeforeItsBody) {
    ServeProcess &s = start();
    for (const std::string &auth : {std::string(), basic(kAdmin.name, "guess")}) {
        SCOPED_TRACE(auth);
        std::string head = cimPost("GetInstance", std::string(100000, ' '), auth);
        head.resize(head.find("\r\n\r\n") + 4);
        int fd = connectTo(s.port());
        ASSERT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
        HttpAnswer a = parseAnswer(readAll(fd, 5, true));
        EXPECT_EQ(a.status, 401) << a.head;
        EXPECT_EQ(a.header("Connection"), "close");
        close(fd);
    }
}

// A refused upload: the client sends all of its body before it reads, and
// still reads the answer, over plain HTTP and over TLS (closing with its
// bytes unread made the kernel reset the connection and drop the answer).
TEST_F(Flood, ARefusedUploadStillReadsItsAnswer) {
    ServeProcess &s = start({"--max-body-bytes", "65536", ServeProcess::kHttps});
    std::string body(6 << 20, ' ');
    std::string request = cimPost("GetInstance", body, kAdminAuth);
    for (int i = 0; i < 5; ++i) {
        int fd = connectTo(s.port());
        ASSERT_GE(fd, 0);
        size_t sent = 0;
        while (sent < request.size()) {
            ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
        EXPECT_EQ(sent, request.size()) << "the upload was cut off";
        EXPECT_EQ(parseAnswer(readAll(fd, 5, true)).status, 413);
        close(fd);
    }
    std::string out = tlsExchange(s.httpsPort(), request);
    EXPECT_EQ(parseAnswer(out).status, 413) << out.substr(0, 200);
}

// A request that comes at a byte every 200 ms is dropped once its grace
// has passed, long before its read and request timeouts.
TEST_F(Flood, DropsARequestSlowerThanTheMinimumRate) {
    ServeProcess &s = start({"--min-request-rate", "100", "--request-rate-grace", "1"});
    std::string request = cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth);
    int fd = connectTo(s.port());
    auto t0 = std::chrono::steady_clock::now();
    size_t sent = 0;
    for (; sent < request.size(); ++sent) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) > 0 || send(fd, &request[sent], 1, MSG_NOSIGNAL) != 1) break;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(sent, request.size());
    EXPECT_LT(seconds, 3.5);
    EXPECT_EQ(readAll(fd, 2), "");
    close(fd);
    EXPECT_EQ(sendRaw(s.port(), request).status, 200);
}

// As many clients as one address may hold connections, each opening a new
// connection per request the moment it has its answer: the closing one no
// longer counts, so none of them is ever told to come back later.
TEST_F(Flood, APoolAsLargeAsTheAddressLimitIsNeverRefused) {
    ServeProcess &s = start({"--max-connections-per-address", "8"});
    std::string request = cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth);
    std::atomic<int> answered{0}, refused{0};
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::vector<std::thread> pool;
    for (int i = 0; i < 8; ++i)
        pool.emplace_back([&] {
            while (std::chrono::steady_clock::now() < end)
                (sendRaw(s.port(), request, "127.0.0.11").status == 200 ? answered : refused)++;
        });
    for (auto &t : pool) t.join();
    std::printf("pool: 8 clients at the per-address limit of 8: %d answered, %d refused\n", answered.load(),
                refused.load());
    EXPECT_GT(answered, 100);
    EXPECT_EQ(refused, 0);
}

// A logged-in client's request under way, its body all but its last byte
// sent: a connection that never gives way to a newcomer.
int requestUnderWay(int port, const char *from, const std::string &request) {
    size_t bodyAt = request.find("\r\n\r\n") + 4;
    std::string head = request.substr(0, bodyAt - 2) + "Expect: 100-continue\r\n\r\n";
    int fd = connectTo(port, from);
    if (fd < 0 || write(fd, head.data(), head.size()) != ssize_t(head.size()) ||
        !readAll(fd, 5, true).starts_with("HTTP/1.1 100 Continue\r\n") ||
        write(fd, request.data() + bodyAt, request.size() - bodyAt - 1) != ssize_t(request.size() - bodyAt - 1)) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Closes the client's end once the server's kernel has taken its close
// (acknowledged, the socket is FIN_WAIT2): from then on the close is there
// for the server to see, however busy the machine is.
void closeSeenByPeer(int fd) {
    shutdown(fd, SHUT_WR);
    tcp_info info{};
    socklen_t len = sizeof info;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_FIN_WAIT1 &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    close(fd);
}

// A connection whose client has closed no longer counts, at once: every
// slot of one address holds a logged-in request under way, none of which
// may give way, and a client that closes one of them and at once opens
// another is served. The close and the next connection come back to back,
// so the server meets the new connection while its worker may still be
// reading that close; no other connection is touched.
TEST_F(Flood, AClosedConnectionIsUncountedAtOnce) {
    ServeProcess &s = start({"--max-connections-per-address", "4"});
    std::string request = cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth);
    const char *from = "127.0.0.12";
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) held.push_back(requestUnderWay(s.port(), from, request));
    for (int fd : held) ASSERT_GE(fd, 0);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        int &slot = held[size_t(round) % held.size()];
        closeSeenByPeer(slot);
        ASSERT_EQ(sendRaw(s.port(), request, from).status, 200) << "refused or closed";
        slot = requestUnderWay(s.port(), from, request);
        ASSERT_GE(slot, 0);
    }
    for (int fd : held) {
        ASSERT_EQ(write(fd, &request.back(), 1), 1);
        EXPECT_EQ(parseAnswer(readAll(fd, 5, true)).status, 200) << "a request under way was cut off";
        close(fd);
    }
}

// A logged-in client's connection whose next request has already come is
// not idle, whether or not the server has looked at it yet. The client
// sends that request the moment it has its last answer, while the server
// may still be finishing that answer's turn, and at once opens another
// connection over the address's limit. The address's other connection
// carries a request under way, so only this one could give way, and only
// once its request is answered: the request is always answered, and the
// newcomer is told to come back later or takes the place of a connection
// that became idle meanwhile.
TEST_F(Flood, AConnectionWithARequestWaitingIsNeverTakenForIdle) {
    ServeProcess &s = start({"--max-connections-per-address", "2"});
    std::string request = cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth);
    std::string keep = request;
    keep.replace(keep.find("Connection: close"), 17, "Connection: keep-alive");
    const char *from = "127.0.0.13";
    int underWay = requestUnderWay(s.port(), from, request);
    int waiting = connectTo(s.port(), from);
    ASSERT_GE(underWay, 0);
    ASSERT_GE(waiting, 0);
    auto sendKeep = [&] { return write(waiting, keep.data(), keep.size()) == ssize_t(keep.size()); };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(sendKeep());
        ASSERT_EQ(parseAnswer(readAll(waiting, 5, true)).status, 200);
        ASSERT_TRUE(sendKeep());
        int newcomer = sendRaw(s.port(), request, from).status;
        HttpAnswer answer = parseAnswer(readAll(waiting, 5, true));
        ASSERT_EQ(answer.status, 200) << "closed under its request";
        ASSERT_TRUE(newcomer == 503 || newcomer == 200) << newcomer;
        // A newcomer served took the place of the answered connection; a
        // connection carries a hundred requests at most.
        if (newcomer == 200 || answer.header("Connection") == "close") {
            close(waiting);
            waiting = connectTo(s.port(), from);
        }
    }
    ASSERT_EQ(write(underWay, &request.back(), 1), 1);
    EXPECT_EQ(parseAnswer(readAll(underWay, 5, true)).status, 200);
    close(waiting);
    close(underWay);
}

} // namespace
} // namespace servetest
