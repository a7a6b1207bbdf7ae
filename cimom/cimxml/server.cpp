// server.cpp: the HTTP side of the front end. Listeners and their thread
// pools, Basic authentication, the CIM-XML header checks, and a shutdown on
// SIGTERM or SIGINT that lets requests in flight finish.
#include "server.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>

#include <httplib.h>

#include <cctype>
#include <iostream>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "auth.h"
#include "connection.h"
#include "cimRequest.h"
#include "operations.h"

namespace cimxml {
namespace {

constexpr const char kXmlContentType[] = "application/xml; charset=\"utf-8\"";
constexpr const char kRealm[] = "Basic realm=\"cimom\"";
constexpr int kKeepAliveSeconds = 5;
constexpr size_t kKeepAliveRequests = 100;
// What the request line and headers of one request may take together.
constexpr size_t kHeaderBytesMax = 64 * 1024;

struct FaultRow {
    RequestFault fault;
    int status;
    const char *cimError;
};
constexpr FaultRow kFaultTable[] = {
    {RequestFault::NotWellFormed, 400, "request-not-well-formed"},
    {RequestFault::NotValid, 400, "request-not-valid"},
    {RequestFault::MultipleRequests, 501, "multiple-requests-unsupported"},
    {RequestFault::UnsupportedCimVersion, 501, "unsupported-cim-version"},
    {RequestFault::UnsupportedDtdVersion, 501, "unsupported-dtd-version"},
};

void httpError(httplib::Response &res, int status, const char *cimError) {
    res.status = status;
    res.set_header("CIMError", cimError);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The header's %XX escapes decoded; a broken escape stays as it is.
std::string percentDecoded(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        int hi = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
        int lo = hi >= 0 ? hexDigit(text[i + 2]) : -1;
        if (text[i] == '%' && lo >= 0) {
            out += char(hi * 16 + lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool sameText(const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Clears the thread's principal when a request ends, however it ends. A
// user PAM knows but the user database does not holds no authorization.
struct PrincipalScope {
    explicit PrincipalScope(const std::string &user) {
        if (cim_setPrincipal(user.c_str()) != 0) std::cerr << "cimom: no account for user " << user << "\n";
    }
    ~PrincipalScope() { cim_setPrincipal(nullptr); }
    PrincipalScope(const PrincipalScope &) = delete;
    PrincipalScope &operator=(const PrincipalScope &) = delete;
};

class Front {
public:
    Front(const ServeConfig &config, const ProviderEntryPoints &provider, const ClassDef &def)
        : config_(config), context_{provider, def, config.nameSpace},
          throttle_(config.loginFailureLimit, std::chrono::seconds(config.loginLockoutSeconds)) {}

    void install(httplib::Server &server);

private:
    void handle(const httplib::Request &req, httplib::Response &res);
    bool authenticate(const httplib::Request &req, httplib::Response &res, std::string *user);
    bool headersFit(const httplib::Request &req, httplib::Response &res);

    const ServeConfig &config_;
    OperationContext context_;
    LoginThrottle throttle_;
};

void Front::install(httplib::Server &server) {
    server.Post(".*", [this](const httplib::Request &req, httplib::Response &res) { handle(req, res); });
    // Answers httplib made itself (a request line or headers it could not
    // read, a body over the limit, a method nobody serves) get the header
    // a CIM client looks for; our own answers already carry theirs.
    server.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
        if (res.has_header("CIMError") || res.has_header("WWW-Authenticate")) return;
        if (req.method != "POST") {
            httpError(res, 501, "unsupported-operation");
        } else {
            httpError(res, res.status, "request-not-valid");
        }
    });
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        res.body.clear();
        httpError(res, 500, "request-not-valid");
    });
    server.set_payload_max_length(config_.maxBodyBytes);
    int threads = config_.threads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
}

// A missing, unreadable or refused login is 401 with a challenge; an
// address with too many recent failures is refused without asking PAM.
bool Front::authenticate(const httplib::Request &req, httplib::Response &res, std::string *user) {
    auto now = LoginThrottle::Clock::now();
    Credentials credentials;
    bool given = req.has_header("Authorization");
    bool ok = false;
    if (!throttle_.allowed(req.remote_addr, now)) {
        std::cerr << "cimom: login refused: too many failed logins from " << req.remote_addr << "\n";
    } else if (given && parseBasicAuthorization(req.get_header_value("Authorization"), &credentials) &&
               pamAuthenticate(config_.pamService, credentials)) {
        ok = true;
    } else if (given) {
        throttle_.failed(req.remote_addr, now);
        std::cerr << "cimom: failed login from " << req.remote_addr << "\n";
    }
    if (!ok) {
        res.status = 401;
        res.set_header("WWW-Authenticate", kRealm);
        return false;
    }
    throttle_.succeeded(req.remote_addr);
    *user = credentials.user;
    return true;
}

bool Front::headersFit(const httplib::Request &req, httplib::Response &res) {
    if (!sameText(req.get_header_value("CIMOperation"), "MethodCall")) {
        httpError(res, 400, "unsupported-operation");
        return false;
    }
    std::string version = req.get_header_value("CIMProtocolVersion");
    if (!version.empty() && version != "1" && !version.starts_with("1.")) {
        httpError(res, 501, "unsupported-protocol-version");
        return false;
    }
    if (!req.has_header("CIMMethod") || !req.has_header("CIMObject")) {
        httpError(res, 400, "header-mismatch");
        return false;
    }
    return true;
}

void Front::handle(const httplib::Request &req, httplib::Response &res) {
    std::string user;
    if (!authenticate(req, res, &user) || !headersFit(req, res)) return;
    CimCall call;
    RequestFault fault = parseCimCall(req.body, &call);
    for (const auto &row : kFaultTable)
        if (row.fault == fault) return httpError(res, row.status, row.cimError);
    bool objectFits = !call.intrinsic || sameText(percentDecoded(req.get_header_value("CIMObject")), call.nameSpace);
    if (!sameText(req.get_header_value("CIMMethod"), call.method) || !objectFits)
        return httpError(res, 400, "header-mismatch");
    PrincipalScope principal(user);
    res.set_content(runOperation(context_, call), kXmlContentType);
    res.set_header("CIMOperation", "MethodResponse");
}

// A server whose connections run under ConnectionLimits; TLS for the
// SSLServer base, with the context that base set up.
template <typename Base>
class BoundedServer final : public Base {
public:
    template <typename... Args>
    explicit BoundedServer(const ConnectionLimits &limits, Args &&...args)
        : Base(std::forward<Args>(args)...), limits_(limits) {}

private:
    bool process_and_close_socket(socket_t sock) override {
        SSL_CTX *ctx = nullptr;
        if constexpr (std::is_same_v<Base, httplib::SSLServer>) ctx = this->ssl_context();
        runConnection(
            sock, ctx, limits_, [this] { return this->svr_sock_ == INVALID_SOCKET; },
            [this](httplib::Stream &stream, bool last, bool &closed) {
                return this->process_request(stream, last, closed, [](httplib::Request &) {});
            });
        return true;
    }

    ConnectionLimits limits_;
};

ConnectionLimits limitsOf(const ServeConfig &config) {
    return {std::chrono::seconds(config.requestTimeoutSeconds), config.maxBodyBytes + kHeaderBytesMax,
            std::chrono::seconds(config.readTimeoutSeconds),
            std::chrono::seconds(std::min(kKeepAliveSeconds, config.readTimeoutSeconds)), kKeepAliveRequests};
}

struct Listener {
    std::unique_ptr<httplib::Server> server;
    std::string url;
    std::thread thread;
};

bool openListener(std::unique_ptr<httplib::Server> server, const std::string &address, int port,
                  const std::string &url, std::vector<Listener> *out) {
    if (!server->is_valid() || !server->bind_to_port(address, port)) {
        std::cerr << "cimom: cannot listen on " << url << "\n";
        return false;
    }
    out->push_back({std::move(server), url, {}});
    return true;
}

std::string urlOf(const char *scheme, const std::string &address, int port) {
    bool v6 = address.find(':') != std::string::npos;
    return std::string(scheme) + "://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// HTTPS first: it takes longest to set up, and once plain HTTP answers,
// every listener is open.
bool openListeners(const ServeConfig &config, Front &front, std::vector<Listener> *out) {
    if (!config.certificate.empty() && config.httpsPort != 0) {
        auto server = std::make_unique<BoundedServer<httplib::SSLServer>>(
            limitsOf(config), config.certificate.c_str(), config.privateKey.c_str());
        if (server->is_valid()) {
            SSL_CTX_set_min_proto_version(server->ssl_context(), TLS1_2_VERSION);
            front.install(*server);
        } else {
            std::cerr << "cimom: cannot use certificate " << config.certificate << " with key "
                      << config.privateKey << "\n";
        }
        if (!openListener(std::move(server), config.httpsAddress, config.httpsPort,
                          urlOf("https", config.httpsAddress, config.httpsPort), out))
            return false;
    }
    if (config.httpPort == 0) return true;
    auto server = std::make_unique<BoundedServer<httplib::Server>>(limitsOf(config));
    front.install(*server);
    return openListener(std::move(server), config.httpAddress, config.httpPort, urlOf("http", config.httpAddress, config.httpPort),
                        out);
}

} // namespace

int cimxmlServe(const ServeConfig &config, const ProviderEntryPoints &provider) {
    std::string error;
    std::optional<ClassDef> def = parseMof(builtInClassText(), &error);
    if (!def) {
        std::cerr << "cimom: the built-in class definition: " << error << "\n";
        return 1;
    }
    // Every thread made from here on inherits the blocked signals, so only
    // sigwait below sees them. They stay blocked: a second signal during the
    // shutdown must not cut short the requests in flight or the unload.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Front front(config, provider, *def);
    std::vector<Listener> listeners;
    bool opened = openListeners(config, front, &listeners);
    if (opened) {
        for (auto &l : listeners) {
            httplib::Server *server = l.server.get();
            l.thread = std::thread([server] { server->listen_after_bind(); });
            // stop() does nothing to a server that is not running yet.
            while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::cerr << "cimom: serving CIM-XML on " << l.url << "\n";
        }
        int signal = 0;
        sigwait(&stopSignals, &signal);
        std::cerr << "cimom: stopping on signal " << signal << "\n";
    }
    // stop() closes the listening socket; listen_after_bind returns once
    // its pool has finished the connections it holds.
    for (auto &l : listeners) l.server->stop();
    for (auto &l : listeners)
        if (l.thread.joinable()) l.thread.join();
    return opened ? 0 : 1;
}

} // namespace cimxml
