// thirdPartyFloor.cpp: the floor no code of ours is in. nginx answers the
// server's GetInstance answer body as a fixed text, wrk (a load generator
// of its own) sends the same request to it and to the server, each server
// held to one core while it is measured and wrk kept off that core.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "serveFloods.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

constexpr int kServerCore = 1;
constexpr const char kWrkCores[] = "4-7";

std::string found(const char *name) {
    for (const char *dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// Holds every thread of a process to `cpus` (one core, or all of them again).
void pin(pid_t pid, int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < CPU_SETSIZE && i < int(std::thread::hardware_concurrency()); ++i)
        if (core < 0 || i == core) CPU_SET(i, &set);
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        sched_setaffinity(pid_t(std::stol(task.path().filename().string())), sizeof set, &set);
}

// The request's head lines (after the request line) and its body.
void splitRequest(const std::string &request, std::vector<std::pair<std::string, std::string>> *headers,
                  std::string *body) {
    size_t end = request.find("\r\n\r\n");
    *body = request.substr(end + 4);
    for (size_t at = request.find("\r\n") + 2; at < end;) {
        size_t eol = request.find("\r\n", at), colon = request.find(':', at);
        std::string name = request.substr(at, colon - at);
        if (name != "Host" && name != "Content-Length")
            headers->push_back({name, request.substr(colon + 2, eol - colon - 2)});
        at = eol + 2;
    }
}

// A script that sends the request, kept alive or closing after each answer
// (wrk then opens a new connection for the next).
void writeWrkScript(const std::string &path, const std::string &request, bool close) {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    splitRequest(request, &headers, &body);
    for (auto &[name, value] : headers)
        if (name == "Connection") value = close ? "close" : "keep-alive";
    std::ofstream out(path);
    out << "wrk.method = \"POST\"\nwrk.path = \"/cimom\"\nwrk.body = [==[" << body << "]==]\n";
    for (const auto &[name, value] : headers) out << "wrk.headers[\"" << name << "\"] = [==[" << value << "]==]\n";
}

// A text inside nginx's single quotes.
std::string quoted(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

void writeNginxConf(const std::string &dir, int http, int https, const std::string &answerBody) {
    std::filesystem::create_directories(dir + "/nginx");
    std::ofstream out(dir + "/nginx/nginx.conf");
    out << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << dir << "/nginx/error.log;\npid "
        << dir << "/nginx/nginx.pid;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << dir << "/nginx;\n  keepalive_requests 100;\n  server {\n"
        << "    listen 127.0.0.1:" << http << ";\n    listen 127.0.0.1:" << https << " ssl;\n"
        << "    ssl_certificate " << dir << "/cert.pem;\n    ssl_certificate_key " << dir << "/key.pem;\n"
        // The protocols and key exchanges the server offers: this nginx
        // offers no TLS 1.3 unless told, and the system's groups otherwise.
        << "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_ecdh_curve X25519:prime256v1;\n"
        << "    location / {\n      default_type 'application/xml; charset=\"utf-8\"';\n"
        << "      add_header CIMOperation MethodResponse;\n      return 200 '" << quoted(answerBody) << "';\n    }\n  }\n}\n";
}

struct WrkResult {
    double perSecond = 0, p99Ms = 0;
    long errors = 0;
};

double toMs(double value, const std::string &unit) {
    if (unit == "us") return value / 1000;
    if (unit == "s") return value * 1000;
    return value;
}

WrkResult runWrk(const std::string &wrk, const std::string &url, const std::string &script, const FloorPlan &plan) {
    std::string command = "taskset -c " + std::string(kWrkCores) + " " + wrk + " -t4 -c" +
                          std::to_string(plan.clients) + " -d" + std::to_string(plan.time.count()) +
                          "s --latency -s " + script + " " + url + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE *)> out(popen(command.c_str(), "r"), pclose);
    WrkResult r;
    char line[512];
    while (out && std::fgets(line, sizeof line, out.get())) {
        double value = 0;
        char unit[8] = "";
        long a = 0, b = 0, c = 0, d = 0;
        if (std::sscanf(line, " Requests/sec: %lf", &value) == 1) r.perSecond = value;
        if (std::sscanf(line, " 99%% %lf%7s", &value, unit) == 2) r.p99Ms = toMs(value, unit);
        if (std::sscanf(line, " Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &a, &b, &c, &d) == 4)
            r.errors += a + b + c + d;
        if (std::sscanf(line, " Non-2xx or 3xx responses: %ld", &a) == 1) r.errors += a;
    }
    return r;
}

pid_t startNginx(const std::string &nginx, const std::string &dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
        execl(nginx.c_str(), nginx.c_str(), "-p", (dir + "/nginx").c_str(), "-c", (dir + "/nginx/nginx.conf").c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

} // namespace

nlohmann::json runThirdPartyFloor(const FloorPlan &plan, const std::string &dir, pid_t pid, const FloorPorts &ports,
                                  const std::string &keepRequest, const std::string &answerBody) {
    const int http = ports.http, https = ports.https, nginxHttp = ports.nginxHttp, nginxHttps = ports.nginxHttps;
    std::string nginx = found("nginx"), wrk = found("wrk");
    if (nginx.empty() || wrk.empty()) {
        std::printf("third-party floor: skipped, %s not installed (Debian packages nginx and wrk)\n",
                    nginx.empty() && wrk.empty() ? "nginx and wrk" : nginx.empty() ? "nginx" : "wrk");
        return {{"skipped", "nginx or wrk not installed"}};
    }
    writeNginxConf(dir, nginxHttp, nginxHttps, answerBody);
    writeWrkScript(dir + "/keep.lua", keepRequest, false);
    writeWrkScript(dir + "/close.lua", keepRequest, true);
    pid_t floor = startNginx(nginx, dir);
    std::this_thread::sleep_for(500ms);
    pin(floor, kServerCore);
    struct Row {
        const char *name;
        bool https;
        const char *script;
        const char *goal;
    } rows[] = {
        {"kept-alive GetInstance, HTTP", false, "keep.lua", "ratio >= 0.5, p99 <= 5 ms"},
        {"kept-alive GetInstance, HTTPS", true, "keep.lua", "ratio >= 0.6, p99 <= 5 ms"},
        {"new connection per request, HTTPS", true, "close.lua", "ratio >= 0.8"},
    };
    std::printf("third-party floor: wrk (%d connections, %ld s a row) against nginx and cimom serve, each held to "
                "core %d\n%-36s %10s %8s %10s %8s %7s\n",
                plan.clients, long(plan.time.count()), kServerCore, "", "cimom/s", "p99 ms", "nginx/s", "p99 ms",
                "ratio");
    nlohmann::json out = nlohmann::json::array();
    pin(pid, kServerCore);
    for (const auto &row : rows) {
        auto url = [&](int port) { return std::string(row.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port); };
        WrkResult c = runWrk(wrk, url(row.https ? https : http), dir + "/" + row.script, plan);
        WrkResult n = runWrk(wrk, url(row.https ? nginxHttps : nginxHttp), dir + "/" + row.script, plan);
        double ratio = n.perSecond > 0 ? c.perSecond / n.perSecond : 0;
        std::printf("%-36s %10.0f %8.2f %10.0f %8.2f %7.2f%s (goal: %s)\n", row.name, c.perSecond, c.p99Ms,
                    n.perSecond, n.p99Ms, ratio, c.errors + n.errors ? "  (errors!)" : "", row.goal);
        out.push_back({{"name", row.name},
                       {"cimom", {{"per_second", c.perSecond}, {"p99_ms", c.p99Ms}, {"errors", c.errors}}},
                       {"nginx", {{"per_second", n.perSecond}, {"p99_ms", n.p99Ms}, {"errors", n.errors}}},
                       {"ratio", ratio},
                       {"goal", row.goal}});
    }
    pin(pid, -1);
    ::kill(floor, SIGTERM);
    ::waitpid(floor, nullptr, 0);
    return out;
}

} // namespace bench
