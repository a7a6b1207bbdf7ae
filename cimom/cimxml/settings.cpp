// settings.cpp: the serve settings, one table row per name. The config file
// and the command line both go through applySetting, so a name means the
// same in either place.
#include "server.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "http.h"

namespace cimxml {
namespace {

using Apply = bool (*)(ServeConfig *, const std::string &, std::string *);

// One row ties a setting's exact, case-sensitive name to the function that parses and stores its
// value and to its help line. Because a row needs nothing else, adding a setting takes a
// ServeConfig member and a row here, and applySetting and settingHelp pick it up.
struct SettingRow {
    const char *name;
    Apply apply;
    const char *help;
};

// The target member is a template argument, not a run-time one, so every instantiation is a plain
// function with the Apply signature and its address fits in a table row. Any text is taken, the
// empty one included; checkConfig later refuses the few members that must not be empty.
template <std::string ServeConfig::*Member>
bool setText(ServeConfig *config, const std::string &value, std::string *) {
    config->*Member = value;
    return true;
}

// Accepts a decimal number in min..max, both ends included, and writes *out only on success. The
// bounds go into the message, so "70000" for http-port answers "expected a whole number from 0 to
// 65535".
bool parseNumber(const std::string &value, long long min, long long max, long long *out, std::string *error) {
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    long long n = std::strtoll(value.c_str(), &end, 10);
    // The empty text needs its own test: strtoll stops at its start, where *end is already '\0',
    // and it would pass as 0. The *end test refuses trailing text: "80x" stops at the x. A number
    // too large for long long is caught by errno.
    if (value.empty() || *end != '\0' || errno != 0 || n < min || n > max) {
        *error = "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max);
        return false;
    }
    *out = n;
    return true;
}

// Min and Max are ints themselves, so a number that passed parseNumber fits the member and the
// cast loses nothing. On a refusal the member keeps its earlier value.
template <int ServeConfig::*Member, int Min, int Max>
bool setInt(ServeConfig *config, const std::string &value, std::string *error) {
    long long n = 0;
    if (!parseNumber(value, Min, Max, &n, error)) return false;
    config->*Member = int(n);
    return true;
}

// The bounds are long long here because a size limit can exceed an int: max-pre-login-bytes goes
// up to 1LL << 40. Min must not be negative, or the cast to size_t would wrap to a huge limit.
template <std::size_t ServeConfig::*Member, long long Min, long long Max>
bool setSize(ServeConfig *config, const std::string &value, std::string *error) {
    long long n = 0;
    if (!parseNumber(value, Min, Max, &n, error)) return false;
    config->*Member = std::size_t(n);
    return true;
}

// The words are matched exactly and in lower case, so "Yes" or "on" is refused and the flag stays
// as it was, instead of being read as no.
template <bool ServeConfig::*Member>
bool setFlag(ServeConfig *config, const std::string &value, std::string *error) {
    if (value == "yes" || value == "true" || value == "1") {
        config->*Member = true;
    } else if (value == "no" || value == "false" || value == "0") {
        config->*Member = false;
    } else {
        *error = "expected yes or no";
        return false;
    }
    return true;
}

// The row order is the order settingHelp reports. The defaults quoted in the help are plain text,
// separate from the initializers in ServeConfig, so a changed default has to be changed in both
// places. The two numbers after a member are its inclusive range; a lower bound of 0 is given
// where zero has a use, such as http-port 0 for no listener.
constexpr SettingRow kSettings[] = {
    {"http-address", setText<&ServeConfig::httpAddress>, "Address of the plain HTTP listener (default 127.0.0.1)"},
    {"http-port", setInt<&ServeConfig::httpPort, 0, 65535>, "Port of the plain HTTP listener; 0 turns it off (default 5988)"},
    {"https-address", setText<&ServeConfig::httpsAddress>, "Address of the HTTPS listener (default 127.0.0.1)"},
    {"https-port", setInt<&ServeConfig::httpsPort, 0, 65535>, "Port of the HTTPS listener (default 5989)"},
    {"certificate", setText<&ServeConfig::certificate>, "PEM certificate (chain) of the HTTPS listener; with private-key turns HTTPS on"},
    {"private-key", setText<&ServeConfig::privateKey>, "PEM private key of the HTTPS listener"},
    {"allow-remote-plain-http", setFlag<&ServeConfig::allowRemotePlainHttp>, "yes: allow plain HTTP on an address other than loopback"},
    {"namespace", setText<&ServeConfig::nameSpace>, "The namespace served (default root/cimv2)"},
    {"policy-file", setText<&ServeConfig::policyFile>, "Authorization policy file (default /etc/cimom/policy)"},
    {"log-file", setText<&ServeConfig::logFile>, "Persistent log file (default /var/log/cimom.log for root, else none)"},
    {"trace-file", setText<&ServeConfig::traceFile>, "Debug trace file (\"-\": standard error; default none)"},
    {"provider", setText<&ServeConfig::providerPath>, "Provider library to load (default libWBEMuser.so beside cimom, else in the provider directory)"},
    {"pam-service", setText<&ServeConfig::pamService>, "PAM service that checks the passwords (default wbem)"},
    {"threads", setInt<&ServeConfig::threads, 1, 256>, "Requests read, run and answered at once (default 8)"},
    {"max-connections", setInt<&ServeConfig::maxConnections, 1, 1000000>,
     "Connections open at once; over it the oldest idle one is closed, else the new one refused (default 4096)"},
    {"max-connections-per-address", setInt<&ServeConfig::maxConnectionsPerAddress, 1, 1000000>,
     "Connections open at once from one client address, likewise (default 128)"},
    {"keep-alive-timeout", setInt<&ServeConfig::keepAliveSeconds, 1, 3600>,
     "Seconds a connection may stay silent between requests (default 5)"},
    {"stop-timeout", setInt<&ServeConfig::stopTimeoutSeconds, 0, 3600>,
     "Seconds a stop waits for the requests being run (default 10)"},
    {"max-body-bytes", setSize<&ServeConfig::maxBodyBytes, 1024, 1LL << 30>,
     "Largest request body accepted (default 131072)"},
    {"max-pre-login-bytes", setSize<&ServeConfig::maxPreLoginBytes, 1LL << 20, 1LL << 40>,
     "Bytes the connections whose login has not passed may hold together; over it those holding most close "
     "(default 201326592)"},
    {"read-timeout", setInt<&ServeConfig::readTimeoutSeconds, 1, 3600>, "Seconds a client may stay silent inside a request (default 10)"},
    {"request-timeout", setInt<&ServeConfig::requestTimeoutSeconds, 1, 3600>, "Seconds one request may take to arrive in full (default 30)"},
    {"min-request-rate", setInt<&ServeConfig::minRequestRate, 0, 1 << 30>,
     "Bytes a second a request must arrive at on average once its grace has passed; 0: no minimum (default 512)"},
    {"request-rate-grace", setInt<&ServeConfig::requestRateGraceSeconds, 1, 3600>,
     "Seconds a request, and a TLS handshake, may take before the minimum rate applies (default 5)"},
    {"login-free-failures", setInt<&ServeConfig::loginFreeFailures, 0, 1000>,
     "Failed logins of one user name or one address before each next login waits (default 3)"},
    {"login-delay-max", setInt<&ServeConfig::loginDelayMaxSeconds, 1, 3600>,
     "Seconds where that wait, 1 s doubling with each failure, stops growing (default 16)"},
    {"login-failure-memory", setInt<&ServeConfig::loginMemorySeconds, 1, 86400>,
     "Seconds without a failure after which a user's or an address's failures are forgotten (default 900)"},
    {"login-cache-seconds", setInt<&ServeConfig::loginCacheSeconds, 0, 3600>,
     "Seconds a connection's checked login is taken again without asking PAM; 0: every request (default 30)"},
};

// Compares the text only and looks nothing up, so another host name that resolves to loopback
// counts as remote and needs allow-remote-plain-http.
bool isLoopback(const std::string &address) {
    return address == "localhost" || address == "::1" || address.starts_with("127.");
}

} // namespace

// A refusal leaves the config unchanged and names the key in front of the parser's reason, as in
// "threads: expected a whole number from 1 to 256". Applying the same key again replaces the
// earlier value.
bool applySetting(ServeConfig *config, const std::string &key, const std::string &value, std::string *error) {
    for (const auto &row : kSettings) {
        if (key != row.name) continue;
        std::string why;
        if (row.apply(config, value, &why)) return true;
        *error = key + ": " + why;
        return false;
    }
    *error = "unknown setting '" + key + "'";
    return false;
}

// Stops at the first bad line, but the lines before it have already been applied, so after false
// the config is partly changed. When a name appears twice, the later line wins.
bool loadConfigFile(ServeConfig *config, const std::string &path, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    // The count goes up in the loop header, so lines skipped with continue still count and the
    // number in an error matches the one an editor shows.
    for (int number = 1; std::getline(in, text); ++number) {
        // A file written with CRLF line ends reads as one written without.
        if (text.ends_with('\r')) text.pop_back();
        // The view points into text, which the next getline overwrites; that is why the key and
        // value are copied into strings before they are passed on.
        std::string_view line = http::trimmed(text);
        // A '#' starts a comment only as the first character left after trimming. In "threads = 8
        // # few" it belongs to the value, which is then refused as a number.
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first '=', so a value may contain more of them: "log-file = /var/a=b"
        // gives the value "/var/a=b".
        size_t eq = line.find('=');
        std::string why;
        if (eq == std::string_view::npos) {
            why = "expected 'name = value'";
        } else if (applySetting(config, std::string(http::trimmed(line.substr(0, eq))),
                                std::string(http::trimmed(line.substr(eq + 1))), &why)) {
            continue;
        }
        *error = path + ":" + std::to_string(number) + ": " + why;
        return false;
    }
    return true;
}

std::vector<SettingHelp> settingHelp() {
    std::vector<SettingHelp> out;
    for (const auto &row : kSettings) out.push_back({row.name, row.help});
    return out;
}

// Checks what no single setting can decide alone, so it belongs after all settings have been
// applied. It returns at the first problem, and *error is written only then.
bool checkConfig(const ServeConfig &config, std::string *error) {
    // Either file counts as a wish for HTTPS, so that giving just one is reported instead of
    // silently leaving HTTPS off. Past the next test, https means both are set.
    bool https = !config.certificate.empty() || !config.privateKey.empty();
    if (https && (config.certificate.empty() || config.privateKey.empty())) {
        *error = "HTTPS needs both certificate and private-key";
        return false;
    }
    // The default https-port of 5989 is not enough by itself: with http-port 0 and no certificate
    // there would be no listener at all.
    if (config.httpPort == 0 && !(https && config.httpsPort != 0)) {
        *error = "nothing to listen on: http-port is 0 and HTTPS is not set up";
        return false;
    }
    // With http-port 0 the HTTP address is never used, so a remote one left in the settings is no
    // reason to refuse.
    if (config.httpPort != 0 && !isLoopback(config.httpAddress) && !config.allowRemotePlainHttp) {
        *error = "plain HTTP on " + config.httpAddress +
                 " would carry passwords in the clear; set allow-remote-plain-http = yes to do so anyway";
        return false;
    }
    if (config.nameSpace.empty() || config.pamService.empty()) {
        *error = "namespace and pam-service must not be empty";
        return false;
    }
    return true;
}

} // namespace cimxml
