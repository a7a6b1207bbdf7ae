// serveFloods.h: the server under floods from clients without credentials
// (pipelines sent without reading, unfinished bodies, requests that
// trickle in), each a load run that prints the server's peak memory and
// how a legitimate client fared beside it; and the third-party floor, an
// nginx answering the same bytes on the same core, driven by wrk.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace bench {

struct FloodPlan {
    std::chrono::milliseconds time; // each flood, the client beside it throughout
    int pipelines;                  // connections pipelining requests unread
    int bodies;                     // connections sending 1 MiB bodies without credentials
    int slow;                       // connections sending a byte every slowEvery
    std::chrono::milliseconds slowEvery;
    int held; // connections holding a head or a ClientHello all but ended, half of each
};

// Floods the server listening on `port` and, for TLS, `tlsPort` (process
// `pid`); `request` is a legitimate client's GetInstance on a new
// connection each time.
nlohmann::json runFloods(const FloodPlan &plan, int port, int tlsPort, pid_t pid, const std::string &request);

// `size` clients from one address, each opening a new connection for each
// request: how many of their requests are refused or closed unanswered.
nlohmann::json runPool(int port, int size, std::chrono::milliseconds time, const std::string &request);

struct FloorPlan {
    std::chrono::seconds time; // each wrk run
    int clients;
};

struct FloorPorts {
    int http, https;           // the server's
    int nginxHttp, nginxHttps; // free ones for nginx
};

// wrk against nginx and against the server (process `pid`), each held to
// one core in turn; `dir` holds cert.pem and key.pem. Skipped, with a line
// saying why, when nginx or wrk is not installed.
nlohmann::json runThirdPartyFloor(const FloorPlan &plan, const std::string &dir, pid_t pid, const FloorPorts &ports,
                                  const std::string &keepRequest, const std::string &answerBody);

} // namespace bench
