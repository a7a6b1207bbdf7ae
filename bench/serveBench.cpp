// serveBench.cpp: the server load run. "cimom serve" and a floor (the same
// HTTP server answering a fixed body of the same size, no login, no XML, no
// provider) are started side by side and driven by the same clients:
// kept-alive and new-connection GetInstance over HTTP and HTTPS, then a
// client's GetInstance while a thousand idle and 64 trickling connections
// are open, the floods of clients without credentials, the third-party
// floor (nginx and wrk, in the full run), and a SIGTERM with 64 trickling
// connections. The "floor" subcommand is that second server; --only runs
// some of these parts alone.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <CLI/CLI.hpp>

#include "homeDirContract.h"
#include <nlohmann/json.hpp>

#include "freshMount.h"
#include "httpServer.h"
#include "loadClient.h"
#include "serveFloods.h"

namespace {

using namespace std::chrono_literals;
using bench::LatencySummary;
using bench::LoadClock;
using bench::LoadConnection;

constexpr const char kPamMatrix[] = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
constexpr const char kUser[] = "admin";
constexpr const char kPassword[] = "admin-pw";
// Used by drive() and passed to the third-party run, so both put the same number of clients on a
// server.
constexpr int kClients = 32;
// Given to cimom as --threads and to the floor as its worker limit. The two must stay equal, or
// the ratio in the rows would compare thread counts instead of request handling.
constexpr int kWorkers = 8;
constexpr auto kAnswerLimit = 20s;

// The sizes of one run. rowTime is the length of one drive() call, idle and trickling size the
// Pressure object, underAttackRequests is the count for oneClient(), and floods goes to
// runFloods() whole, with its time also used for the pool part.
struct Plan {
    std::chrono::milliseconds rowTime;
    int idle;
    int trickling;
    int underAttackRequests;
    bench::FloodPlan floods;
};
// Filled by position, so a field inserted into Plan or FloodPlan shifts the values after it in
// both plans.
const Plan kFull{10s, 1000, 64, 1000, {10s, 512, 4096, 4096, 3s, 4096}};
const Plan kSmoke{1s, 200, 16, 100, {2s, 64, 256, 256, 1s, 256}};

// The parts of the run, in their order, by the names --only takes.
constexpr const char *kParts[] = {"floor", "pressure", "pool", "floods", "third-party", "stop"};

// Which parts run: all when none is named (the third-party floor in the
// full run only), else those named, the third-party floor in either run.
struct Parts {
    std::vector<std::string> named;
    bool thirdPartyByDefault;
    bool has(const char *part) const {
        // The string_view makes this a comparison of characters; two plain char pointers would be
        // compared by address. With nothing named, a smoke run gets true for "floor" and false for
        // "third-party".
        if (named.empty()) return std::string_view(part) != "third-party" || thirdPartyByDefault;
        return std::find(named.begin(), named.end(), part) != named.end();
    }
};

// ---- the floor ---------------------------------------------------------------

class FixedAnswer final : public cimxml::http::Handler {
public:
    // The parentheses choose the string constructor that repeats a character. Just the length
    // matters: it is set to the size of a real cimom answer, so both servers send equally long
    // bodies.
    explicit FixedAnswer(size_t bytes) : body_(bytes, 'x') {}
    cimxml::http::Outcome serve(const cimxml::http::Request &, cimxml::http::Peer &) override {
        cimxml::http::Outcome out;
        out.answer.body = body_;
        out.answer.set("Content-Type", "application/xml; charset=\"utf-8\"");
        out.answer.set("CIMOperation", "MethodResponse");
        return out;
    }
    // An answer that carries a status and no body of its own.
    cimxml::http::Answer refuse(int status) override {
        cimxml::http::Answer a;
        a.status = status;
        return a;
    }

private:
    std::string body_;
};

// Makes the floor's TLS context. The caller owns the result; runFloor() hands it straight to a
// SslCtxPtr.
SSL_CTX *serverTls(const std::string &cert, const std::string &key) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256"); // the key exchanges the server offers
    // Partial writes let SSL_write return after part of the data, the moving buffer lets a retry
    // pass the same bytes from another address, and releasing buffers gives back the memory of
    // connections that are quiet.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("floor: cannot use " + cert + " and " + key);
    return ctx;
}

// Runs the floor until SIGTERM arrives. The handler and the TLS context are declared before the
// server that uses them, so they are destroyed after it.
int runFloor(int httpPort, int httpsPort, const std::string &cert, const std::string &key, size_t bytes) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    // Must come before server.start(): threads inherit the signal mask, so with SIGTERM blocked
    // everywhere it stays pending until sigwait() below takes it, instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // A write to a connection the client has closed then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    FixedAnswer handler(bytes);
    bench::SslCtxPtr tls(serverTls(cert, key));
    cimxml::http::ServerLimits limits;
    limits.workers = kWorkers;
    cimxml::http::Server server(limits, handler);
    std::string error;
    // The null context makes the first port plain HTTP; the second gets the TLS context. If the
    // first listen fails, the second is not tried and error keeps the first message.
    if (!server.listen("127.0.0.1", httpPort, nullptr, &error) ||
        !server.listen("127.0.0.1", httpsPort, tls.get(), &error)) {
        std::fprintf(stderr, "floor: cannot listen: %s\n", error.c_str());
        return 1;
    }
    server.start();
    // From here on this local hides the signal() function, so calls such as the SIGPIPE one have
    // to stand above it.
    int signal = 0;
    sigwait(&stop, &signal);
    server.stop(2s);
    return 0;
}

// ---- the servers under test ---------------------------------------------------

int freePort() {
    static std::mt19937 pick{std::random_device{}()};
    for (;;) {
        // Gives 20000 to 31999, which lies below the range Linux by default hands out for outgoing
        // connections (from 32768), so the load's own client sockets do not normally land on a
        // chosen port.
        int port = 20000 + int(pick() % 12000);
        int fd = bench::connectFrom(port, "127.0.0.1");
        // A failed connection is taken to mean that nobody listens there. A successful one means
        // the port is in use, so it is closed and another port is drawn.
        if (fd < 0) return port;
        ::close(fd);
    }
}

// Owns one server process: the constructor forks and execs, the destructor kills and reaps. Output
// and errors of the process go to errFile, which waitListening() quotes when the server does not
// come up.
class Child {
public:
    // Starts argv with env; setUp runs in the child before the exec.
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &errFile,
          const std::function<bool()> &setUp) {
        pid_ = ::fork();
        // The parent leaves here with the child's pid. A failed fork also leaves here, with -1,
        // which the destructor ignores; the failure then shows up in waitListening().
        if (pid_ != 0) return;
        // A run cut short must not leave its servers behind.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || !setUp()) _exit(126);
        // Opened after setUp, so the path is looked up among the mounts setUp made; the directory
        // must still be visible there. O_CLOEXEC drops this descriptor at the exec, while the
        // copies on 1 and 2 stay open.
        int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // These arrays borrow the characters of argv and env and add the null that execve needs at
        // the end. The casts are there because execve takes pointers to non-const char.
        std::vector<char *> a, e;
        for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        for (const auto &s : env) e.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        e.push_back(nullptr);
        ::execve(a[0], a.data(), e.data());
        // Reached when the exec fails. _exit skips the exit handlers and the stdio buffers copied
        // from the parent, which would otherwise be run or flushed a second time.
        _exit(127);
    }
    // SIGKILL cannot be ignored, so the wait that follows ends. After a successful terminate()
    // pid_ is -1 and nothing is sent, as the number could by then belong to another process.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would hold the same pid, and both destructors would kill and reap it.
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // SIGTERM, then the milliseconds until it ended (-1: not within 20 s).
    double terminate() {
        auto t0 = LoadClock::now();
        ::kill(pid_, SIGTERM);
        // Asks without blocking about once a millisecond, so the result is exact to roughly that
        // step, and a server that hangs cannot hold up the run for good.
        while (LoadClock::now() - t0 < 20s) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return std::chrono::duration<double, std::milli>(LoadClock::now() - t0).count();
            }
            std::this_thread::sleep_for(1ms);
        }
        // pid_ is kept, so the destructor still kills and reaps the process.
        return -1;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Tries for at least 10 s (400 times 25 ms) to connect, then throws with whatever the server wrote
// to errFile. It returns as soon as one connection succeeds, so requests can follow at once.
void waitListening(int port, const std::string &errFile) {
    for (int i = 0; i < 400; ++i) {
        int fd = bench::connectFrom(port, "127.0.0.1");
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(25ms);
    }
    std::ifstream in(errFile);
    throw std::runtime_error("a server did not start: " + std::string(std::istreambuf_iterator<char>(in), {}));
}

struct Scratch {
    std::string dir;
    explicit Scratch(const std::string &parent) {
        // mkdtemp replaces the six X characters in place, so tmpl holds the real name afterwards.
        std::string tmpl = parent + "/serve-scratch.XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a scratch directory in " + parent);
        dir = tmpl;
    }
    ~Scratch() {
        // With an error_code, a file that cannot be removed is passed over instead of throwing out
        // of a destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Accounts, a PAM service of pam_matrix, a policy and a certificate of its own.
void writeSetUp(const std::string &d) {
    std::filesystem::create_directories(d + "/pam");
    // The directory that the GetInstance requests name; without it the probe in runLoad() would
    // find no instance.
    std::filesystem::create_directories(d + "/home/ann");
    // The group 5001 given to admin here is staff in the group file below. runLoad() mounts both
    // files over the ones in /etc, for the cimom server alone.
    std::ofstream(d + "/passwd") << "root:x:0:0:root:/root:/bin/sh\nadmin:x:5001:5001::/nonexistent:/bin/false\n";
    std::ofstream(d + "/group") << "root:x:0:\nstaff:x:5001:\n";
    // One line of user, password and PAM service. The service has to match the file name pam/wbem
    // and the --pam-service option given to cimom.
    std::ofstream(d + "/passdb") << kUser << ":" << kPassword << ":wbem\n";
    std::ofstream(d + "/pam/wbem") << "auth required " << kPamMatrix << " passdb=" << d << "/passdb\n"
                                   << "account required " << kPamMatrix << " passdb=" << d << "/passdb\n";
    std::ofstream(d + "/policy") << kUser << ": " << contract::kReadRight << ", " << contract::kManageRight << "\n";
    // Self-signed, and -nodes leaves the key without a passphrase so that both servers can load it
    // unattended. The alternative name holds the address because clients connect by IP, not by
    // host name.
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout '" + d + "/key.pem' -out '" + d +
                      "/cert.pem' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

// ---- the requests ---------------------------------------------------------------

std::string basicAuth() {
    // Base64 by hand: three bytes become one 24-bit number, cut into four 6-bit digits. The 14
    // bytes of user, colon and password give 20 characters; the last group has two bytes left and
    // so ends in one '='.
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = std::string(kUser) + ":" + kPassword, out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // Going through uint8_t keeps a byte above 127 from being sign-extended over the higher
        // bits.
        unsigned n = unsigned(uint8_t(in[i])) << 16;
        if (i + 1 < in.size()) n |= unsigned(uint8_t(in[i + 1])) << 8;
        if (i + 2 < in.size()) n |= unsigned(uint8_t(in[i + 2]));
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < in.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? digits[n & 63] : '=';
    }
    return "Basic " + out;
}

// Builds headers and body as one string that is sent unchanged over and over, so none of this work
// falls into the timings. The path is put into the XML as it is and must hold no markup
// characters.
std::string getInstance(const std::string &path, bool keepAlive) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1\" "
        "PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL NAME=\"GetInstance\"><LOCALNAMESPACEPATH><NAMESPACE "
        "NAME=\"root\"></NAMESPACE><NAMESPACE NAME=\"cimv2\"></NAMESPACE></LOCALNAMESPACEPATH><IPARAMVALUE "
        "NAME=\"InstanceName\"><INSTANCENAME CLASSNAME=\"Vellmar_UserHomeDirectory\"><KEYBINDING NAME=\"CSName\">"
        "<KEYVALUE VALUETYPE=\"string\">h</KEYVALUE></KEYBINDING><KEYBINDING NAME=\"Name\"><KEYVALUE "
        "VALUETYPE=\"string\">" + path + "</KEYVALUE></KEYBINDING></INSTANCENAME></IPARAMVALUE></IMETHODCALL>"
        "</SIMPLEREQ></MESSAGE></CIM>";
    return std::string("POST /cimom HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/xml; "
                       "charset=\"utf-8\"\r\nConnection: ") +
           (keepAlive ? "Keep-Alive" : "close") + "\r\nAuthorization: " + basicAuth() +
           "\r\nCIMProtocolVersion: 1.0\r\nCIMOperation: MethodCall\r\nCIMMethod: GetInstance\r\n"
           "CIMObject: root%2Fcimv2\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool closesAfter(const std::string &answer) {
    // Limits the search to the headers, so the same text in a body does not count. Without a blank
    // line, end is npos and substr takes the whole answer.
    size_t end = answer.find("\r\n\r\n");
    return answer.substr(0, end).find("\r\nConnection: close") != std::string::npos;
}

// ---- the runs -------------------------------------------------------------------

struct Target {
    int port;
    SSL_CTX *tls; // null: plain HTTP
};

// `clients` threads for `time`, each kept alive or opening a connection per request.
LatencySummary drive(const Target &t, const std::string &request, bool keepAlive, std::chrono::milliseconds time) {
    // Each client keeps its own samples and merges them under the lock once, when it is done, so
    // the threads do not wait for one another while they are being timed.
    std::mutex mutex;
    std::vector<double> all;
    std::atomic<long> failures{0};
    auto end = LoadClock::now() + time;
    auto client = [&](int id) {
        std::string from = "127.0.0." + std::to_string(1 + id % 8);
        std::vector<double> mine;
        std::unique_ptr<LoadConnection> c;
        while (LoadClock::now() < end) {
            // Taken before a connection is opened, so in the rows with a new connection per
            // request the time of connecting is part of the latency.
            auto t0 = LoadClock::now();
            if (!c || !c->ok()) c = std::make_unique<LoadConnection>(t.port, from.c_str(), t.tls);
            int status = c->roundTrip(request, kAnswerLimit);
            if (status == 200) {
                mine.push_back(std::chrono::duration<double, std::milli>(LoadClock::now() - t0).count());
            } else {
                ++failures;
            }
            // Dropping the connection makes the next turn open a new one. After a failure this is
            // needed even when kept alive, as a late answer could otherwise be read as the reply
            // to the next request.
            if (!keepAlive || status != 200 || closesAfter(c->answer())) c.reset();
        }
        std::lock_guard<std::mutex> lock(mutex);
        all.insert(all.end(), mine.begin(), mine.end());
    };
    auto t0 = LoadClock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) threads.emplace_back(client, i);
    for (auto &th : threads) th.join();
    // Uses the time that really passed, not the planned one: a request begun just before the end
    // is still waited for and counted, so a row can run longer than asked.
    return bench::summarize(std::move(all), failures, std::chrono::duration<double>(LoadClock::now() - t0).count());
}

// Idle and trickling connections kept open: each dropped one is opened
// again, each trickling one sends a byte of a request every 100 ms.
class Pressure {
public:
    // The idle connections are opened here, before the constructor returns; the trickling ones are
    // opened by the first pass of run(). Callers therefore wait a moment before they measure.
    Pressure(int port, int idle, int trickling, const std::string &request)
        : port_(port), request_(request), idle_(size_t(idle), -1), trickle_(size_t(trickling), -1),
          sent_(size_t(trickling), 0) {
        for (size_t i = 0; i < idle_.size(); ++i) idle_[i] = bench::connectFrom(port_, idleFrom(i).c_str());
        thread_ = std::thread([this] { run(); });
    }
    ~Pressure() {
        // The thread uses the descriptors, so it has to be stopped and joined before they are
        // closed. It looks at the flag once per pass, so this can take about 100 ms.
        stop_ = true;
        thread_.join();
        for (int fd : idle_) if (fd >= 0) ::close(fd);
        for (int fd : trickle_) if (fd >= 0) ::close(fd);
    }
    int open() const {
        int n = 0;
        for (int fd : idle_) n += fd >= 0;
        return n;
    }
    // Counts drops of both kinds, idle and trickling. The first opening of a connection is not
    // counted.
    long reopened() const { return reopened_; }

private:
    // Sixteen addresses for the idle ones and four for the trickling: within
    // the default per-address limit, so that every one of them stays open.
    static std::string idleFrom(size_t i) { return "127.0.1." + std::to_string(1 + i % 16); }
    // In the full run, 64 trickling connections make 16 per address, and 1000 idle ones make 62 or
    // 63 on each of theirs.
    static std::string trickleFrom(size_t i) { return "127.0.2." + std::to_string(1 + i % 4); }

    void run() {
        while (!stop_) {
            for (size_t i = 0; i < trickle_.size(); ++i) {
                // MSG_DONTWAIT keeps one stuck connection from delaying the others; a send that
                // would block is handled like a drop, and the connection is replaced.
                if (trickle_[i] >= 0 && ::send(trickle_[i], &request_[sent_[i]], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                    sent_[i] = (sent_[i] + 1) % (request_.size() - 1);
                    continue;
                }
                if (trickle_[i] >= 0) ::close(trickle_[i]), ++reopened_;
                trickle_[i] = bench::connectFrom(port_, trickleFrom(i).c_str());
                // A new connection starts with the first byte of the request, sent on the next
                // pass.
                sent_[i] = 0;
            }
            for (size_t i = 0; i < idle_.size(); ++i) {
                pollfd p{idle_[i], POLLIN, 0};
                // With a timeout of 0, poll returns at once, and 0 means nothing happened: the
                // connection is open and quiet. Data, a close or an error from the server all lead
                // to a new connection.
                if (idle_[i] >= 0 && ::poll(&p, 1, 0) == 0) continue;
                if (idle_[i] >= 0) ::close(idle_[i]), ++reopened_;
                idle_[i] = bench::connectFrom(port_, idleFrom(i).c_str());
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    int port_;
    std::string request_;
    std::vector<int> idle_, trickle_;
    std::vector<size_t> sent_;
    std::atomic<bool> stop_{false};
    std::atomic<long> reopened_{0};
    // Started in the constructor's body, when the other members it works on are already set up.
    std::thread thread_;
};

// One client, one request after the other on a new connection each.
LatencySummary oneClient(int port, const std::string &request, int count) {
    std::vector<double> ms;
    long failures = 0;
    auto start = LoadClock::now();
    for (int i = 0; i < count; ++i) {
        auto t0 = LoadClock::now();
        // Made after t0, so the connect counts in the latency, as it would for a client that
        // arrives while the server is under pressure.
        LoadConnection c(port, "127.0.0.1", nullptr);
        if (c.roundTrip(request, kAnswerLimit) == 200)
            ms.push_back(std::chrono::duration<double, std::milli>(LoadClock::now() - t0).count());
        else
            ++failures;
    }
    return bench::summarize(std::move(ms), failures, std::chrono::duration<double>(LoadClock::now() - start).count());
}

nlohmann::json toJson(const LatencySummary &s) {
    return {{"requests", s.requests}, {"failures", s.failures}, {"seconds", s.seconds}, {"per_second", s.perSecond()},
            {"p50_ms", s.p50Ms}, {"p99_ms", s.p99Ms}, {"max_ms", s.maxMs}};
}

// The absolute path of the running program, so the floor can be started, and cimom found beside
// it, from any working directory.
std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

struct Ports {
    int cimomHttp, cimomHttps, floorHttp, floorHttps;
};

// cimom serve and the floor server under the same clients, row by row.
nlohmann::json floorRows(const Plan &plan, const Ports &ports, SSL_CTX *tls, const std::string &keep,
                         const std::string &once, size_t bodyBytes) {
    struct Row {
        const char *name;
        bool https, keepAlive;
    } rows[] = {
        {"kept-alive GetInstance, HTTP", false, true},
        {"kept-alive GetInstance, HTTPS", true, true},
        {"new connection per request, HTTP", false, false},
        {"new connection per request, HTTPS", true, false},
    };
    std::printf("server load: %d clients, %.0f s a row, %d workers; floor: the same HTTP server answering a fixed "
                "%zu-byte body\n",
                kClients, plan.rowTime.count() / 1000.0, kWorkers, bodyBytes);
    std::printf("%-36s %10s %8s %8s %10s %8s %8s %7s\n", "", "cimom/s", "p50 ms", "p99 ms", "floor/s", "p50 ms",
                "p99 ms", "ratio");
    nlohmann::json out = nlohmann::json::array();
    for (const auto &row : rows) {
        SSL_CTX *ctx = row.https ? tls : nullptr;
        const std::string &request = row.keepAlive ? keep : once;
        // The two servers are driven one after the other, with the same request and for the same
        // time, so they do not compete for the processor within a row.
        LatencySummary c = drive({row.https ? ports.cimomHttps : ports.cimomHttp, ctx}, request, row.keepAlive,
                                 plan.rowTime);
        LatencySummary f = drive({row.https ? ports.floorHttps : ports.floorHttp, ctx}, request, row.keepAlive,
                                 plan.rowTime);
        // For example 4000 requests a second against a floor of 8000 give 0.50, just enough for
        // the goal. A floor without a single success gives 0 instead of a division by zero.
        double ratio = f.perSecond() > 0 ? c.perSecond() / f.perSecond() : 0;
        std::printf("%-36s %10.0f %8.2f %8.2f %10.0f %8.2f %8.2f %7.2f%s\n", row.name, c.perSecond(), c.p50Ms,
                    c.p99Ms, f.perSecond(), f.p50Ms, f.p99Ms, ratio,
                    c.failures + f.failures ? "  (failures!)" : "");
        nlohmann::json r = {{"name", row.name}, {"cimom", toJson(c)}, {"floor", toJson(f)}, {"ratio", ratio}};
        // The goal is recorded as text beside the numbers; nothing here compares them or changes
        // the exit status.
        if (row.keepAlive) r["goal"] = "ratio >= 0.5 and cimom p99 <= 20 ms";
        out.push_back(r);
    }
    return out;
}

// A client's GetInstance while idle and trickling connections are open.
nlohmann::json underPressure(const Plan &plan, int port, const std::string &once) {
    LatencySummary attacked;
    int open = 0;
    long reopened = 0;
    {
        Pressure pressure(port, plan.idle, plan.trickling, once);
        // Time for the trickling connections to be opened and to send their first few bytes before
        // the client starts.
        std::this_thread::sleep_for(500ms);
        attacked = oneClient(port, once, plan.underAttackRequests);
        // Read while the object still exists: its destructor at the end of this block closes the
        // connections.
        open = pressure.open();
        reopened = pressure.reopened();
    }
    std::printf("with %d idle (%d open at the end, %ld reopened) and %d trickling connections: a client's "
                "GetInstance p50 %.2f ms, p99 %.2f ms, max %.2f ms over %ld requests%s (goal: p99 <= 100 ms)\n",
                plan.idle, open, reopened, plan.trickling, attacked.p50Ms, attacked.p99Ms, attacked.maxMs,
                attacked.requests, attacked.failures ? ", with failures!" : "");
    return {{"idle", plan.idle}, {"trickling", plan.trickling}, {"client", toJson(attacked)}, {"goal", "p99 <= 100 ms"}};
}

// Sets up one cimom server, checks it with a probe, runs the chosen parts against it in a fixed
// order and writes the JSON. An exception on the way leaves before the results file is written.
int runLoad(const Plan &plan, const Parts &parts, const std::string &givenOut, const std::string &cimom) {
    signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(givenOut);
    // The paths the requests name must be absolute, as a server takes no other.
    const std::string out = std::filesystem::absolute(givenOut).string();
    // Declared before the servers, so it is destroyed after them and the directory is not removed
    // while they still use it.
    Scratch scratch(out);
    const std::string &d = scratch.dir;
    writeSetUp(d);
    const Ports ports{freePort(), freePort(), freePort(), freePort()};
    // The server's entire environment, as execve passes on nothing else. The preloaded pam_wrapper
    // makes PAM read its services from the scratch directory instead of the system's.
    std::vector<std::string> env = {"LD_PRELOAD=libpam_wrapper.so", "UID_WRAPPER_DISABLE_DEEPBIND=1", "PAM_WRAPPER=1",
                                    "PAM_WRAPPER_SERVICE_DIR=" + d + "/pam", "PATH=/usr/bin:/bin"};
    std::string passwd = d + "/passwd", group = d + "/group";
    Child server({cimom, "serve", "--http-port", std::to_string(ports.cimomHttp), "--https-port",
                  std::to_string(ports.cimomHttps), "--certificate", d + "/cert.pem", "--private-key", d + "/key.pem",
                  "--policy-file", d + "/policy", "--log-file", d + "/cimom.log", "--pam-service", "wbem", "--threads",
                  std::to_string(kWorkers)},
                 env, d + "/serve.err", [&] {
                     // The accounts of this run replace the machine's, in the server alone;
                     // and a /tmp of its own takes the set-up copies that pam_wrapper leaves
                     // there (one for cimom, which runs the server program in its place).
                     return ::unshare(CLONE_NEWNS) == 0 &&
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                            ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
                            ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0 &&
                            wbemtest::mountFreshKeeping("/tmp", "mode=1777",
                                                        {d, std::filesystem::absolute(cimom).parent_path().string()});
                 });
    waitListening(ports.cimomHttp, d + "/serve.err");
    const std::string path = d + "/home/ann";
    const std::string keep = getInstance(path, true), once = getInstance(path, false);
    LoadConnection probe(ports.cimomHttp, "127.0.0.1", nullptr);
    // The rows time the answer of a real instance, never a CIM error.
    if (probe.roundTrip(once, kAnswerLimit) != 200 || probe.answer().find("<INSTANCE ") == std::string::npos)
        throw std::runtime_error("GetInstance failed: " + probe.answer());
    // The 4 skips the blank line itself. The length of what is left becomes the floor's body size,
    // and the text is handed to the third-party floor.
    const std::string answerBody = probe.answer().substr(probe.answer().find("\r\n\r\n") + 4);
    nlohmann::json results = {{"clients", kClients}, {"workers", kWorkers}, {"row_seconds", plan.rowTime.count() / 1000.0},
                              {"answer_body_bytes", answerBody.size()}};
    if (parts.has("floor")) {
        // Lives for this block alone, so the floor server is gone before the later parts are
        // measured.
        Child floor({selfPath(), "floor", "--http-port", std::to_string(ports.floorHttp), "--https-port",
                     std::to_string(ports.floorHttps), "--certificate", d + "/cert.pem", "--private-key",
                     d + "/key.pem", "--body-bytes", std::to_string(answerBody.size())},
                    {"PATH=/usr/bin:/bin"}, d + "/floor.err", [] { return true; });
        waitListening(ports.floorHttp, d + "/floor.err");
        bench::SslCtxPtr tls = bench::clientTls(d + "/cert.pem");
        results["rows"] = floorRows(plan, ports, tls.get(), keep, once, answerBody.size());
    }
    if (parts.has("pressure")) results["under_attack"] = underPressure(plan, ports.cimomHttp, once);
    if (parts.has("pool")) results["pool"] = bench::runPool(ports.cimomHttp, 128, plan.floods.time, once);
    if (parts.has("floods")) results["floods"] = bench::runFloods(plan.floods, ports.cimomHttp, ports.cimomHttps, server.pid(), once);
    if (parts.has("third-party")) {
        // The division of durations gives a whole number and drops any fraction: 10000 ms becomes
        // 10 and then 10 s, while 1500 ms would become 1 s.
        results["third_party_floor"] =
            bench::runThirdPartyFloor({plan.rowTime / 1s * 1s, kClients}, d, server.pid(),
                                      {ports.cimomHttp, ports.cimomHttps, freePort(), freePort()}, keep, answerBody);
    } else if (parts.named.empty()) {
        std::printf("third-party floor (nginx and wrk): the full run only\n");
    }
    // Has to stay last, because it ends the cimom server that the parts above talk to.
    if (parts.has("stop")) {
        double stopMs = 0;
        {
            Pressure pressure(ports.cimomHttp, 0, plan.trickling, once);
            std::this_thread::sleep_for(500ms);
            // Called inside the block so that the trickling connections are still open, and still
            // sending, while the server shuts down.
            stopMs = server.terminate();
        }
        std::printf("SIGTERM with %d trickling connections open: ended in %.0f ms (goal: <= 2000 ms)\n",
                    plan.trickling, stopMs);
        results["stop"] = {{"trickling", plan.trickling}, {"ms", stopMs}, {"goal", "<= 2000 ms"}};
    }
    std::ofstream(out + "/serve-results.json") << results.dump(2) << "\n";
    std::printf("results: %s/serve-results.json\n", givenOut.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"serve_bench: cimom serve under load, beside a floor server"};
    bool smoke = false;
    std::string out = "bench-results", cimom;
    app.add_flag("--smoke", smoke, "Short rows and fewer idle connections");
    app.add_option("--out", out, "Directory for serve-results.json");
    app.add_option("--cimom", cimom, "The cimom program (default: the one beside this program)");
    Parts parts;
    app.add_option("--only", parts.named, "Run only these parts, in the run's order (the third-party floor in a "
                                          "smoke run too)")
        ->delimiter(',')
        ->check(CLI::IsMember(std::vector<std::string>(std::begin(kParts), std::end(kParts))));
    // The options below are required just when this subcommand is given; a normal run does without
    // them.
    CLI::App *floor = app.add_subcommand("floor", "The floor server (started by the run itself)");
    int httpPort = 0, httpsPort = 0;
    size_t bodyBytes = 0;
    std::string cert, key;
    floor->add_option("--http-port", httpPort)->required();
    floor->add_option("--https-port", httpsPort)->required();
    floor->add_option("--certificate", cert)->required();
    floor->add_option("--private-key", key)->required();
    floor->add_option("--body-bytes", bodyBytes)->required();
    CLI11_PARSE(app, argc, argv);
    try {
        // Comes before the check for root and the rest of the set-up, which the floor does not
        // need.
        if (*floor) return runFloor(httpPort, httpsPort, cert, key, bodyBytes);
        if (geteuid() != 0) throw std::runtime_error("needs root: the server runs in a mount namespace of its own");
        // The floods open thousands of connections.
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
            // Raises the soft limit to the hard one. Child processes inherit it, so the servers
            // can hold as many connections as the clients open.
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
        if (cimom.empty()) cimom = (std::filesystem::path(selfPath()).parent_path() / "cimom").string();
        // Set after parsing, as it depends on --smoke. Naming third-party in --only runs that part
        // in either case.
        parts.thirdPartyByDefault = !smoke;
        return runLoad(smoke ? kSmoke : kFull, parts, out, cimom);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "serve_bench: %s\n", e.what());
        return 1;
    }
}
