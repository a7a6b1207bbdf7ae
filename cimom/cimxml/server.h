// server.h: the CIM-XML over HTTP(S) front end of the object manager. Its
// settings come from a small config file of "key = value" lines and from
// options of the same names; cimxmlServe hosts one provider until SIGTERM
// or SIGINT.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "providerLoader.h"

namespace cimxml {

using cimom::ProviderEntryPoints;

struct ServeConfig {
    std::string httpAddress = "127.0.0.1";
    int httpPort = 5988; // 0: no plain HTTP listener
    std::string httpsAddress = "127.0.0.1";
    int httpsPort = 5989; // listens only when certificate and privateKey are set
    std::string certificate;
    std::string privateKey;
    // Plain HTTP carries passwords in the clear: off loopback only on request.
    bool allowRemotePlainHttp = false;
    std::string nameSpace = "root/cimv2";
    std::string policyFile;
    std::string logFile;
    std::string traceFile;
    std::string providerPath;
    std::string pamService = "wbem";
    int threads = 8; // workers: requests read, run and answered at once
    // The largest request of this class, a ModifyInstance naming four paths
    // of PATH_MAX bytes each written as five-byte references, is about 90 KiB.
    std::size_t maxBodyBytes = 128 * 1024;
    // What connections whose login has not passed may hold together: with
    // the server's own size, within 256 MiB at the default limits.
    std::size_t maxPreLoginBytes = std::size_t(192) << 20;
    int readTimeoutSeconds = 10;    // silence allowed inside a request
    int requestTimeoutSeconds = 30; // the whole of one request, however it trickles in
    int keepAliveSeconds = 5;       // silence allowed between requests
    int minRequestRate = 512;       // bytes a second a request must arrive at, after the grace
    int requestRateGraceSeconds = 5;
    int maxConnections = 4096;
    int maxConnectionsPerAddress = 128;
    int stopTimeoutSeconds = 10;    // how long a stop waits for the requests being run
    int loginFreeFailures = 3;      // failed logins of a user or an address before the delays start
    int loginDelayMaxSeconds = 16;  // where the doubling delay stops
    int loginMemorySeconds = 900;   // failures forgotten after this long without one
    int loginCacheSeconds = 30;     // a connection's checked login spares PAM this long
};

// Applies one setting by name; false with a reason in *error.
bool applySetting(ServeConfig *config, const std::string &key, const std::string &value, std::string *error);
// Applies every "key = value" line of a file ('#' starts a comment line).
bool loadConfigFile(ServeConfig *config, const std::string &path, std::string *error);
struct SettingHelp {
    std::string name;
    std::string help;
};
// The names applySetting knows, in a stable order, with a line of help each.
std::vector<SettingHelp> settingHelp();
// Refuses combinations that cannot serve safely; false with a reason.
bool checkConfig(const ServeConfig &config, std::string *error);

// Serves until SIGTERM or SIGINT, then lets the requests being run finish
// (for at most stopTimeoutSeconds). 0 after a clean shutdown, 1 when the
// server could not start. The caller
// loads the provider before and unloads it after.
int cimxmlServe(const ServeConfig &config, const ProviderEntryPoints &provider);

// "cimom serve [OPTIONS]": argv[0] is "serve". Reads the settings, sets up
// the interface library, loads the provider and serves. The exit status.
int serveCommand(int argc, char **argv);

} // namespace cimxml
