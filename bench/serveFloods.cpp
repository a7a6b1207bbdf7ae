// serveFloods.cpp: the floods of the server load run. Each flood is one
// thread keeping its connections busy (reopening those the server closes)
// for the flood's time, a thread sampling the server's resident memory,
// and one legitimate client asking for an instance on a new connection
// each time, an answer counting only when it comes within a second.
#include "serveFloods.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "loadClient.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

constexpr int kFloodAddresses = 40;
constexpr auto kClientLimit = 1000ms;

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return -1;
}

// The largest resident size seen while it lives.
class MemoryPeak {
public:
    explicit MemoryPeak(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
    ~MemoryPeak() { stop(); }
    long stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    void run() {
        while (!stop_) {
            peak_ = std::max(peak_.load(), residentKiB(pid_));
            std::this_thread::sleep_for(20ms);
        }
    }
    pid_t pid_;
    std::atomic<long> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

enum class Kind { Pipeline, Body, Slow, Held };

// A TLS record of a ClientHello of 16 KiB, the longest the server takes,
// all but its last bytes: the server makes room for all of it.
std::string helloAllButEnded() {
    constexpr size_t kLength = 16 * 1024;
    std::string hello = {char(1), char(kLength >> 16), char(kLength >> 8), char(kLength)};
    hello += std::string(16000, '\0');
    return std::string{char(22), 3, 1, char(hello.size() >> 8), char(hello.size())} + hello;
}

// `count` connections from forty addresses, each sending what its kind
// sends and never reading; one the server closes is opened again.
class Flood {
public:
    Flood(Kind kind, int port, int tlsPort, int count, std::chrono::milliseconds every)
        : kind_(kind), port_(port), tlsPort_(tlsPort), every_(every), fds_(size_t(count), -1),
          sent_(size_t(count), 0) {
        for (int i = 0; i < 16; ++i) pipeline_ += "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
        body_ = "POST /cimom HTTP/1.1\r\nHost: h\r\nContent-Type: application/xml\r\nCIMOperation: MethodCall\r\n"
                "CIMMethod: GetInstance\r\nCIMObject: root/cimv2\r\nContent-Length: 1048576\r\n\r\n";
        head_ = "POST /cimom HTTP/1.1\r\nHost: h\r\n";
        for (int i = 0; i < 96; ++i) head_ += "X-" + std::to_string(i) + ": " + std::string(316, 'a') + "\r\n";
        hello_ = helloAllButEnded();
        thread_ = std::thread([this] { run(); });
    }
    ~Flood() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    long reopened() const { return reopened_; }

private:
    std::string from(size_t i) const { return "127.0.3." + std::to_string(1 + i % kFloodAddresses); }
    bool tls(size_t i) const { return kind_ == Kind::Held && i % 2 == 1; }
    const std::string &held(size_t i) const { return tls(i) ? hello_ : head_; }

    // Whether the server has closed a connection that has sent all it sends.
    bool closedByServer(int fd) const {
        char byte;
        ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // What the connection sends next, from its `sent` bytes on; false when
    // it is done for now.
    bool next(size_t i, std::string_view *bytes) {
        switch (kind_) {
        case Kind::Pipeline: *bytes = pipeline_; return sent_[i] < (8u << 20);
        case Kind::Body: {
            if (sent_[i] < body_.size()) {
                *bytes = std::string_view(body_).substr(sent_[i]);
                return true;
            }
            static const std::string zeros(16384, ' ');
            *bytes = zeros;
            return sent_[i] < body_.size() + (1u << 20) - zeros.size();
        }
        case Kind::Slow: *bytes = std::string_view(body_).substr(sent_[i] % (body_.size() - 1), 1); return true;
        case Kind::Held: *bytes = std::string_view(held(i)).substr(sent_[i]); return !bytes->empty();
        }
        return false;
    }

    void run() {
        while (!stop_) {
            for (size_t i = 0; i < fds_.size() && !stop_; ++i) {
                if (fds_[i] < 0) {
                    fds_[i] = connectFrom(tls(i) ? tlsPort_ : port_, from(i).c_str());
                    sent_[i] = 0;
                    if (fds_[i] < 0) continue;
                }
                std::string_view bytes;
                if (!next(i, &bytes)) {
                    if (kind_ == Kind::Held && closedByServer(fds_[i])) {
                        ::close(fds_[i]);
                        fds_[i] = -1;
                        ++reopened_;
                    }
                    continue;
                }
                ssize_t n = ::send(fds_[i], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent_[i] += size_t(n);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    ::close(fds_[i]);
                    fds_[i] = -1;
                    ++reopened_;
                }
            }
            std::this_thread::sleep_for(kind_ == Kind::Slow ? every_ : 1ms);
        }
    }

    Kind kind_;
    int port_, tlsPort_;
    std::chrono::milliseconds every_;
    std::string pipeline_, body_, head_, hello_;
    std::vector<int> fds_;
    std::vector<size_t> sent_;
    std::atomic<bool> stop_{false};
    std::atomic<long> reopened_{0};
    std::thread thread_;
};

LatencySummary client(int port, const std::string &request, std::chrono::milliseconds time) {
    std::vector<double> ms;
    long failures = 0;
    auto start = LoadClock::now(), end = start + time;
    while (LoadClock::now() < end) {
        auto t0 = LoadClock::now();
        LoadConnection c(port, "127.0.0.1", nullptr);
        double took = 0;
        if (c.roundTrip(request, kClientLimit) == 200 &&
            (took = std::chrono::duration<double, std::milli>(LoadClock::now() - t0).count()) <= 1000)
            ms.push_back(took);
        else
            ++failures;
        std::this_thread::sleep_for(10ms);
    }
    return summarize(std::move(ms), failures, std::chrono::duration<double>(LoadClock::now() - start).count());
}

} // namespace

nlohmann::json runPool(int port, int size, std::chrono::milliseconds time, const std::string &request) {
    std::atomic<long> answered{0}, refused{0};
    auto end = LoadClock::now() + time;
    std::vector<std::thread> pool;
    for (int i = 0; i < size; ++i)
        pool.emplace_back([&] {
            while (LoadClock::now() < end) {
                LoadConnection c(port, "127.0.0.9", nullptr);
                (c.roundTrip(request, 5000ms) == 200 ? answered : refused)++;
            }
        });
    for (auto &t : pool) t.join();
    long all = answered + refused;
    double share = all > 0 ? 100.0 * double(refused) / double(all) : 0;
    std::printf("a pool of %d clients from one address (the per-address limit), a new connection per request: "
                "%ld requests, %.2f %% refused or closed (goal: none)\n",
                size, all, share);
    return {{"clients", size}, {"requests", all}, {"refused_percent", share}, {"goal", "none refused"}};
}

nlohmann::json runFloods(const FloodPlan &plan, int port, int tlsPort, pid_t pid, const std::string &request) {
    struct Row {
        const char *name;
        Kind kind;
        int count;
    } rows[] = {
        {"pipelined requests sent without reading", Kind::Pipeline, plan.pipelines},
        {"1 MiB bodies without credentials", Kind::Body, plan.bodies},
        {"requests trickling in", Kind::Slow, plan.slow},
        {"heads and ClientHellos held, all but ended", Kind::Held, plan.held},
    };
    nlohmann::json out = nlohmann::json::array();
    std::printf("floods from %d addresses without credentials, %.0f s each, a client's GetInstance beside them "
                "(goal: peak <= 256 MiB; the client >= 99 %% answered within 1 s)\n",
                kFloodAddresses, plan.time.count() / 1000.0);
    std::printf("%-42s %7s %9s %9s %9s %9s %9s\n", "", "conns", "idle MiB", "peak MiB", "after MiB", "client %",
                "p99 ms");
    for (const auto &row : rows) {
        long idle = residentKiB(pid);
        MemoryPeak peak(pid);
        LatencySummary c;
        long reopened = 0;
        {
            Flood flood(row.kind, port, tlsPort, row.count, plan.slowEvery);
            std::this_thread::sleep_for(plan.time / 4);
            c = client(port, request, plan.time);
            reopened = flood.reopened();
        }
        long top = peak.stop();
        std::this_thread::sleep_for(1s); // the server's sweep gives memory back
        long after = residentKiB(pid);
        double answered = c.requests + c.failures > 0 ? 100.0 * double(c.requests) / double(c.requests + c.failures) : 0;
        std::printf("%-42s %7d %9.1f %9.1f %9.1f %9.2f %9.2f\n", row.name, row.count, idle / 1024.0, top / 1024.0,
                    after / 1024.0, answered, c.p99Ms);
        out.push_back({{"name", row.name},         {"connections", row.count},  {"reopened", reopened},
                       {"idle_kib", idle},          {"peak_kib", top},           {"after_kib", after},
                       {"client_requests", c.requests + c.failures}, {"client_answered_percent", answered},
                       {"client_p99_ms", c.p99Ms}, {"goal", "peak <= 256 MiB, client >= 99 % within 1 s"}});
    }
    return out;
}

} // namespace bench
