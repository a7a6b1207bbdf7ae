// server.cpp: the CIM side of the front end. Basic authentication, the
// CIM-XML header checks and the call itself, for requests the HTTP server
// has read; the TLS set-up, the listeners, and a shutdown on SIGTERM or
// SIGINT that waits, a bounded time, for the requests being run.
#include "server.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <utility>

#include "audit.h"
#include "auth.h"
#include "cimRequest.h"
#include "cimResponse.h"
#include "homeDirContract.h"
#include "httpServer.h"
#include "operations.h"
#include "tlsContext.h"

namespace cimxml {
namespace {

using cimom::auditChange;
using cimom::auditFailedLogin;
using cimom::ChangeRecord;
using cimom::openAudit;
using cimom::quotedText;

constexpr const char kXmlContentType[] = "application/xml; charset=\"utf-8\"";
constexpr const char kRealm[] = "Basic realm=\"cimom\"";
constexpr size_t kRequestsPerConnection = 100;
// Descriptors kept free beside the connections: the provider's walks, the
// log and trace files, PAM's own.
constexpr rlim_t kSpareDescriptors = 256;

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
    {RequestFault::UnsupportedProtocolVersion, 501, "unsupported-protocol-version"},
};

void httpError(http::Answer &res, int status, const char *cimError) {
    res.status = status;
    res.set("CIMError", cimError);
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

using http::sameText;
using http::trimmed;

// A CIM-XML body is XML in UTF-8: the media type is application/xml or
// text/xml, and a charset, when given, is utf-8. Other parameters are the
// client's business.
bool isXmlInUtf8(std::string_view contentType) {
    size_t semicolon = contentType.find(';');
    std::string_view type = trimmed(contentType.substr(0, semicolon));
    if (!sameText(type, "application/xml") && !sameText(type, "text/xml")) return false;
    while (semicolon != std::string_view::npos) {
        contentType.remove_prefix(semicolon + 1);
        semicolon = contentType.find(';');
        std::string_view parameter = contentType.substr(0, semicolon);
        size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) return false;
        if (!sameText(trimmed(parameter.substr(0, equals)), "charset")) continue;
        std::string_view value = trimmed(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (!sameText(value, "utf-8")) return false;
    }
    return true;
}

// Begins a request on the thread and sets its principal: the front end's
// check and the provider's share one look at the policy. A user PAM knows
// but the user database does not holds no authorization. The user database
// is read once in kPrincipalLife for a worker's run of requests by one
// user: the principal stays set between them, and any other user's
// request, or the same user's after that time, looks the account up again.
constexpr auto kPrincipalLife = std::chrono::seconds(2);

struct PrincipalScope {
    explicit PrincipalScope(const std::string &user) {
        thread_local std::string current;
        thread_local std::chrono::steady_clock::time_point lookedUp;
        cim_beginRequest();
        auto now = std::chrono::steady_clock::now();
        if (user == current && now - lookedUp < kPrincipalLife) return;
        current.clear();
        if (cim_setPrincipal(user.c_str()) != 0) {
            std::cerr << "cimom: no account for user " << user << "\n";
            return;
        }
        current = user;
        lookedUp = now;
    }
    PrincipalScope(const PrincipalScope &) = delete;
    PrincipalScope &operator=(const PrincipalScope &) = delete;
};

// The value of the named key or property, "" when absent or without a value.
std::string valueOf(const std::vector<NamedValue> &values, const char *name) {
    for (const auto &v : values)
        if (sameText(v.name, name)) return v.value.value_or("");
    return "";
}

struct ChangeRow {
    const char *method;
    const char *operation;
};
// The requests that change something, and their names in the audit trail.
constexpr ChangeRow kChangeTable[] = {
    {"CreateInstance", "create"},
    {"ModifyInstance", "modify"},
    {"DeleteInstance", "delete"},
    {"SetProperty", "set-property"},
};

void auditIfChange(const CimCall &call, const std::string &user, const std::string &address,
                   const OperationAnswer &answer) {
    const ChangeRow *row = nullptr;
    for (const auto &r : kChangeTable)
        if (call.intrinsic && call.method == r.method) row = &r;
    if (!row) return;
    ChangeRecord record{row->operation, user, address, "", "", answer.status, answer.description};
    // The directory the provider acts on: a create's and a modify's
    // instance names it (a modify whose path names another is refused), a
    // delete's path; trimmed as the provider trims it.
    if (call.instance) record.path = valueOf(call.instance->properties, "Name");
    if (record.path.empty() && call.instanceName) record.path = valueOf(call.instanceName->keys, "Name");
    if (call.instance) record.newPath = valueOf(call.instance->properties, "newPathName");
    record.path = std::string(contract::trimmedText(record.path));
    record.newPath = std::string(contract::trimmedText(record.newPath));
    auditChange(record);
}

struct MethodRights {
    const char *method;
    const char *rights[2]; // either one will do; null when there is one
};
// The methods that reach a home directory, and the right each needs.
constexpr MethodRights kMethodRights[] = {
    {"GetInstance", {contract::kReadRight, nullptr}},     {"GetProperty", {contract::kReadRight, nullptr}},
    {"CreateInstance", {contract::kManageRight, nullptr}}, {"ModifyInstance", {contract::kManageRight, nullptr}},
    {"DeleteInstance", {contract::kManageRight, nullptr}}, {"SetProperty", {contract::kManageRight, nullptr}},
};
constexpr const char *kEitherRight[2] = {contract::kReadRight, contract::kManageRight};

// The ID of the body's MESSAGE, read without parsing the body: the answer
// to a request refused unparsed must still carry it. The MESSAGE opens
// near the start, so only that part is looked at; "" when it is not there.
std::string messageIdOf(std::string_view body) {
    constexpr size_t kLookAt = 4096;
    std::string_view head = body.substr(0, kLookAt);
    size_t at = head.find("<MESSAGE");
    if (at == std::string_view::npos) return "";
    head = head.substr(at + 8, head.find('>', at) - at - 8);
    for (size_t pos = 0; pos < head.size();) {
        size_t eq = head.find('=', pos);
        if (eq == std::string_view::npos) break;
        std::string_view name = trimmed(head.substr(pos, eq - pos));
        size_t open = head.find_first_of("\"'", eq);
        size_t close = open == std::string_view::npos ? open : head.find(head[open], open + 1);
        if (close == std::string_view::npos) break;
        if (name == "ID") return std::string(head.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
    return "";
}

GuardPolicy guardPolicyOf(const ServeConfig &config) {
    return {config.loginFreeFailures, std::chrono::seconds(config.loginDelayMaxSeconds),
            std::chrono::seconds(config.loginMemorySeconds)};
}

// What the front end keeps for one connection.
struct CimSession final : http::Session {
    // The user whose login the head of the request being read passed,
    // before its body was read: the request is not checked again.
    std::optional<std::string> admitted;
};

CimSession &sessionOf(http::Peer &peer) {
    if (!peer.session) peer.session = std::make_unique<CimSession>();
    return static_cast<CimSession &>(*peer.session);
}

class Front final : public http::Handler {
public:
    Front(const ServeConfig &config, const ProviderEntryPoints &provider, const ClassDef &def)
        : config_(config), context_{provider, def, config.nameSpace}, guard_(guardPolicyOf(config)) {}

    http::BodyWelcome beforeBody(const http::Request &head, http::Peer &peer, http::Answer *refusal,
                                 http::Clock::time_point *notBefore) override;
    http::Outcome serve(const http::Request &req, http::Peer &peer) override;
    http::Answer refuse(int status) override;

private:
    enum class Login { Good, Refused, Wait };

    void handle(const http::Request &req, http::Peer &peer, http::Outcome &out);
    Login authenticate(const http::Request &req, http::Peer &peer, std::string *user,
                       LoginGuard::Clock::time_point *turn);
    bool headersFit(const http::Request &req, http::Answer &res);
    bool mayAsk(const std::string &method, CimCall *call) const;
    void answerDenied(const http::Request &req, const std::string &user, const http::Peer &peer, http::Answer &res);

    const ServeConfig &config_;
    OperationContext context_;
    LoginGuard guard_;
    LoginCache logins_;
};

// A body is read only for a client whose credentials pass, so a client
// without them cannot make the server hold its body: it hears 401 before
// sending it when it asked for "100 Continue", and with the connection
// closed otherwise. A login that must wait its turn waits with its body
// unread, holding no worker.
http::BodyWelcome Front::beforeBody(const http::Request &head, http::Peer &peer, http::Answer *refusal,
                                    http::Clock::time_point *notBefore) {
    std::string user;
    try {
        switch (authenticate(head, peer, &user, notBefore)) {
        case Login::Good: sessionOf(peer).admitted = std::move(user); return http::BodyWelcome::Invite;
        case Login::Wait: return http::BodyWelcome::Wait;
        case Login::Refused: break;
        }
        refusal->status = 401;
        refusal->set("WWW-Authenticate", kRealm);
    } catch (const std::exception &) {
        *refusal = {};
        httpError(*refusal, 500, "request-not-valid");
    }
    return http::BodyWelcome::Refuse;
}

http::Outcome Front::serve(const http::Request &req, http::Peer &peer) {
    http::Outcome out;
    try {
        handle(req, peer, out);
    } catch (const std::exception &) {
        out.answer = {};
        httpError(out.answer, 500, "request-not-valid");
        out.close = true;
    }
    return out;
}

// A request the HTTP reader refused carries the header a CIM client looks for.
http::Answer Front::refuse(int status) {
    http::Answer res;
    httpError(res, status, "request-not-valid");
    return res;
}

// A login PAM accepted a moment ago, on this connection or another, is
// taken as it is; any other waits until the guard lets it through, then PAM decides. Only the
// user name and the address are ever logged.
Front::Login Front::authenticate(const http::Request &req, http::Peer &peer, std::string *user,
                                 LoginGuard::Clock::time_point *turn) {
    auto now = LoginGuard::Clock::now();
    const std::string *header = req.find("Authorization");
    peer.authenticated = false;
    if (!header) return Login::Refused;
    if (std::optional<std::string> known = logins_.find(*header, std::chrono::seconds(config_.loginCacheSeconds), now)) {
        *user = std::move(*known);
        peer.authenticated = true;
        return Login::Good;
    }
    Credentials credentials;
    bool readable = parseBasicAuthorization(*header, &credentials);
    auto ready = guard_.admit(credentials.user, peer.address, now);
    if (ready > now) {
        *turn = ready; // the request comes back then, holding no worker meanwhile
        return Login::Wait;
    }
    bool good = readable && pamAuthenticate(config_.pamService, credentials);
    guard_.report(credentials.user, peer.address, good, LoginGuard::Clock::now());
    if (!good) {
        std::cerr << "cimom: failed login for user " << quotedText(credentials.user) << " from " << peer.address
                  << "\n";
        auditFailedLogin(credentials.user, peer.address);
        return Login::Refused;
    }
    if (config_.loginCacheSeconds > 0) logins_.store(*header, credentials.user, now);
    *user = credentials.user;
    peer.authenticated = true;
    return Login::Good;
}

bool Front::headersFit(const http::Request &req, http::Answer &res) {
    if (!sameText(req.header("CIMOperation"), "MethodCall")) {
        httpError(res, 400, "unsupported-operation");
        return false;
    }
    std::string version = req.header("CIMProtocolVersion");
    if (!version.empty() && version != "1" && !version.starts_with("1.")) {
        httpError(res, 501, "unsupported-protocol-version");
        return false;
    }
    // A multiple request announces itself so, and names no one method.
    if (req.has("CIMBatch")) {
        httpError(res, 501, "multiple-requests-unsupported");
        return false;
    }
    if (!req.has("CIMMethod") || !req.has("CIMObject")) {
        httpError(res, 400, "header-mismatch");
        return false;
    }
    if (!isXmlInUtf8(req.header("Content-Type"))) {
        httpError(res, 415, "request-not-valid");
        return false;
    }
    return true;
}

// Whether the principal holds the right that the method named in the
// header needs (for a method that reaches no home directory, either
// right), asked before the body is parsed: a user the policy grants
// nothing costs the server no parse. The call gets the right found, and
// whether it is held everywhere.
bool Front::mayAsk(const std::string &method, CimCall *call) const {
    const char *const *rights = kEitherRight;
    for (const auto &row : kMethodRights)
        if (sameText(method, row.method)) rights = row.rights;
    for (size_t i = 0; i < 2 && rights[i]; ++i) {
        int reach = cim_rightsScopes(context_.classDef.name.c_str(), rights[i], nullptr, 0);
        if (reach == 0) continue;
        call->heldRight = rights[i];
        call->heldEverywhere = reach == 1;
        return true;
    }
    return false;
}

// The refusal of a request whose body was never parsed: its message ID is
// the one thing read from it, and the audit knows its method but no path.
void Front::answerDenied(const http::Request &req, const std::string &user, const http::Peer &peer,
                         http::Answer &res) {
    CimCall call;
    call.messageId = messageIdOf(req.body);
    call.method = req.header("CIMMethod");
    Response response(call.messageId, call.method, true);
    std::string needed;
    for (const auto &row : kMethodRights)
        if (sameText(call.method, row.method)) needed = row.rights[0];
    std::string description = needed.empty() ? "Access denied: this operation needs a right of the class"
                                             : "Access denied: this operation needs the right " + needed;
    response.error(answerableStatus(call.method, true, CIM_ERR_ACCESS_DENIED), description);
    OperationAnswer answer{response.text(), response.errorCode(), response.errorDescription()};
    for (const auto &row : kMethodRights)
        if (sameText(call.method, row.method)) call.method = row.method; // the audit's spelling
    auditIfChange(call, user, peer.address, answer);
    res.body = std::move(answer.document);
    res.set("Content-Type", kXmlContentType);
    res.set("CIMOperation", "MethodResponse");
}

void Front::handle(const http::Request &req, http::Peer &peer, http::Outcome &out) {
    http::Answer &res = out.answer;
    if (req.method != "POST") return httpError(res, 501, "unsupported-operation");
    std::string user;
    CimSession &session = sessionOf(peer);
    Login login = session.admitted ? Login::Good : authenticate(req, peer, &user, &out.notBefore);
    if (session.admitted) user = *std::exchange(session.admitted, std::nullopt);
    switch (login) {
    case Login::Wait: return;
    case Login::Refused:
        res.status = 401;
        res.set("WWW-Authenticate", kRealm);
        return;
    case Login::Good: break;
    }
    if (!headersFit(req, res)) return;
    PrincipalScope principal(user);
    CimCall call;
    if (!mayAsk(req.header("CIMMethod"), &call)) return answerDenied(req, user, peer, res);
    RequestFault fault = parseCimCall(req.body, &call);
    for (const auto &row : kFaultTable)
        if (row.fault == fault) return httpError(res, row.status, row.cimError);
    bool objectFits = !call.intrinsic || sameText(percentDecoded(req.header("CIMObject")), call.nameSpace);
    if (!sameText(req.header("CIMMethod"), call.method) || !objectFits)
        return httpError(res, 400, "header-mismatch");
    OperationAnswer answer = runOperation(context_, call);
    auditIfChange(call, user, peer.address, answer);
    res.body = std::move(answer.document);
    res.set("Content-Type", kXmlContentType);
    res.set("CIMOperation", "MethodResponse");
}

http::ServerLimits limitsOf(const ServeConfig &config) {
    http::ServerLimits limits;
    limits.read.bodyBytes = config.maxBodyBytes;
    limits.preLoginBytes = config.maxPreLoginBytes;
    limits.minRate = size_t(config.minRequestRate);
    limits.rateGrace = std::chrono::seconds(config.requestRateGraceSeconds);
    limits.requestTime = std::chrono::seconds(config.requestTimeoutSeconds);
    limits.readTimeout = std::chrono::seconds(config.readTimeoutSeconds);
    limits.keepAlive = std::chrono::seconds(config.keepAliveSeconds);
    limits.requestsPerConnection = kRequestsPerConnection;
    limits.maxConnections = size_t(config.maxConnections);
    limits.maxPerAddress = size_t(config.maxConnectionsPerAddress);
    limits.workers = config.threads;
    return limits;
}

// Every connection is a descriptor: the soft limit goes up to the hard
// one, and the connection limit down to what that leaves, said aloud.
void fitDescriptorLimit(http::ServerLimits *limits) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= limits->maxConnections + kSpareDescriptors) return;
    size_t fit = r.rlim_cur > 2 * kSpareDescriptors ? size_t(r.rlim_cur - kSpareDescriptors) : size_t(r.rlim_cur / 2);
    std::cerr << "cimom: warning: " << r.rlim_cur << " descriptors allowed: at most " << fit
              << " connections, not " << limits->maxConnections << "\n";
    limits->maxConnections = fit;
}

std::string urlOf(const char *scheme, const std::string &address, int port) {
    bool v6 = address.find(':') != std::string::npos;
    return std::string(scheme) + "://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool openListener(http::Server &server, const std::string &address, int port, SSL_CTX *tls,
                  std::vector<std::string> *urls) {
    std::string url = urlOf(tls ? "https" : "http", address, port), error;
    if (!server.listen(address, port, tls, &error)) {
        std::cerr << "cimom: cannot listen on " << url << ": " << error << "\n";
        return false;
    }
    urls->push_back(url);
    return true;
}

// HTTPS first: once plain HTTP answers, every listener is open.
bool openListeners(const ServeConfig &config, http::Server &server, SslCtxPtr *tls, std::vector<std::string> *urls) {
    if (!config.certificate.empty() && config.httpsPort != 0) {
        std::string error;
        *tls = tlsContext(config.certificate, config.privateKey, &error);
        if (!*tls) {
            std::cerr << "cimom: cannot use certificate " << config.certificate << " with key " << config.privateKey
                      << ": " << error << "\n";
            return false;
        }
        if (!openListener(server, config.httpsAddress, config.httpsPort, tls->get(), urls)) return false;
    }
    return config.httpPort == 0 || openListener(server, config.httpAddress, config.httpPort, nullptr, urls);
}
} // namespace

int cimxmlServe(const ServeConfig &config, const ProviderEntryPoints &provider) {
    const ClassDef *def = nullptr;
    try {
        def = &builtInClass();
    } catch (const std::logic_error &e) {
        std::cerr << "cimom: " << e.what() << "\n";
        return 1;
    }
    // Every thread made from here on inherits the blocked signals, so only
    // sigwait below sees them. They stay blocked: a second signal during the
    // shutdown must not cut short the requests being run or the unload.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    openAudit();
    Front front(config, provider, *def);
    http::ServerLimits limits = limitsOf(config);
    fitDescriptorLimit(&limits);
    SslCtxPtr tls; // outlives the server and its connections
    std::optional<http::Server> server;
    try {
        server.emplace(limits, front);
    } catch (const std::exception &e) {
        std::cerr << "cimom: " << e.what() << "\n";
        return 1;
    }
    std::vector<std::string> urls;
    if (!openListeners(config, *server, &tls, &urls)) return 1;
    server->start();
    for (const auto &url : urls) std::cerr << "cimom: serving CIM-XML on " << url << "\n";
    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::cerr << "cimom: stopping on signal " << signal << "\n";
    if (!server->stop(std::chrono::seconds(config.stopTimeoutSeconds))) {
        // The provider cannot be unloaded under a request that still runs in it.
        std::cerr << "cimom: requests still running after " << config.stopTimeoutSeconds
                  << " s; ending without waiting for them\n";
        std::_Exit(1);
    }
    return 0;
}

} // namespace cimxml
