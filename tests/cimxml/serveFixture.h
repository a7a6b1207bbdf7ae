// serveFixture.h: "cimom serve" as a child process for the network tests.
// It runs in a scratch directory with accounts and passwords of its own: a
// private mount namespace puts the test's passwd and group files in place,
// pam_wrapper with pam_matrix checks the passwords, a policy file grants
// the rights, and its /dev/log is a socket of the test, which collects what
// the server sends to syslog. Requests go over raw loopback sockets so that
// tests can send bytes no client library would.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <strings.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "freshMount.h"
#include "syslogSink.h"
#include "testSupport.h"

namespace servetest {

struct TestUser {
    const char *name;
    int uid;
    const char *password;
    const char *rights;
};
inline constexpr TestUser kAdmin{"admin", 5001, "admin-pw",
                                 "vellmar.admin.usermgr.read, vellmar.admin.usermgr.manage"};
inline constexpr TestUser kViewer{"viewer", 5002, "viewer-pw", "vellmar.admin.usermgr.read"};
inline constexpr const char kPamModules[] = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

// "Basic ..." for user:password.
inline std::string basic(const std::string &user, const std::string &password) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = user + ":" + password, out;
    for (size_t i = 0; i < in.size(); i += 3) {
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

// A port below the kernel's ephemeral range (where a connect to a port
// nobody listens on can end up connected to itself) that binds now.
inline int unusedPort() {
    static std::mt19937 pick{std::random_device{}()};
    for (;;) {
        int port = 20000 + int(pick() % 12000);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (free) return port;
    }
}

// A loopback port nobody listens on, never the same one twice in a run.
inline int freePort() {
    static std::vector<int> given;
    for (;;) {
        int port = unusedPort();
        if (std::find(given.begin(), given.end(), port) != given.end()) continue;
        given.push_back(port);
        return port;
    }
}

// A connected loopback socket from the given source address, or -1.
inline int connectTo(int port, const char *from = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(uint16_t(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether `raw` holds a whole answer: its head and Content-Length bytes,
// or the head alone of an interim answer.
inline bool wholeAnswer(const std::string &raw) {
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = raw.substr(0, end);
    for (char &c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (head.starts_with("http/1.1 1")) return true;
    size_t at = head.find("\r\ncontent-length:");
    return at != std::string::npos && raw.size() - end - 4 >= size_t(std::atol(head.c_str() + at + 17));
}

// Everything the peer sends until it closes, or until `seconds` pass; with
// `answer`, only until a whole HTTP answer has come.
inline std::string readAll(int fd, int seconds, bool answer = false) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return out;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, size_t(n));
        if (answer && wholeAnswer(out)) return out;
    }
}

// Connections from one address that each send a request a byte at a time,
// `every` apart, opened again as the server drops them: what a client that
// means to hold the server's workers does.
class Tricklers {
public:
    Tricklers(int port, int count, const char *from, std::chrono::milliseconds every, const std::string &request)
        : port_(port), from_(from), request_(request), fds_(size_t(count), -1), sent_(size_t(count), 0),
          thread_([this, every] { run(every); }) {}
    ~Tricklers() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    int reopened() const { return reopened_; }

private:
    void run(std::chrono::milliseconds every) {
        while (!stop_) {
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] < 0 || send(fds_[i], &request_[sent_[i]], 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                    if (fds_[i] >= 0) close(fds_[i]), ++reopened_;
                    fds_[i] = connectTo(port_, from_);
                    sent_[i] = 0;
                    continue;
                }
                sent_[i] = (sent_[i] + 1) % (request_.size() - 1); // never the last byte
            }
            std::this_thread::sleep_for(every);
        }
    }

    int port_;
    const char *from_;
    std::string request_;
    std::vector<int> fds_;
    std::vector<size_t> sent_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

struct HttpAnswer {
    int status = 0; // 0: no answer at all
    std::string head, body;

    // The header's value, names compared without case; "" when absent.
    std::string header(const std::string &name) const {
        std::string lower = "\r\n" + name + ":";
        for (size_t i = 0; i + lower.size() <= head.size(); ++i) {
            if (strncasecmp(head.c_str() + i, lower.c_str(), lower.size()) != 0) continue;
            size_t start = head.find_first_not_of(' ', i + lower.size());
            return head.substr(start, head.find("\r\n", start) - start);
        }
        return "";
    }
};

inline HttpAnswer parseAnswer(const std::string &raw) {
    HttpAnswer a;
    size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return a;
    a.status = std::atoi(raw.c_str() + 9);
    a.head = raw.substr(0, end + 2);
    a.body = raw.substr(end + 4);
    return a;
}

inline HttpAnswer sendRaw(int port, const std::string &bytes, const char *from = "127.0.0.1") {
    int fd = connectTo(port, from);
    if (fd < 0) return {};
    // A server may refuse a request before all of it is sent and close: the
    // answer is what counts, not a write cut short.
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    HttpAnswer a = parseAnswer(readAll(fd, 20, true));
    close(fd);
    return a;
}

// A CIM-XML POST: the given headers (a client's usual ones by default).
inline std::string cimPost(const std::string &method, const std::string &body, const std::string &auth,
                           const std::string &extraHeaders = "", const std::string &object = "root%2Fcimv2") {
    std::string h = "POST /cimom HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/xml; charset=\"utf-8\"\r\n";
    // The extra headers come first: a server reads the first of two.
    h += extraHeaders;
    if (!auth.empty()) h += "Authorization: " + auth + "\r\n";
    if (!method.empty())
        h += "CIMProtocolVersion: 1.0\r\nCIMOperation: MethodCall\r\nCIMMethod: " + method +
             "\r\nCIMObject: " + object + "\r\n";
    return h + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string keyBindings(const std::string &path) {
    return "<INSTANCENAME CLASSNAME=\"Vellmar_UserHomeDirectory\"><KEYBINDING NAME=\"CSName\">"
           "<KEYVALUE VALUETYPE=\"string\">h</KEYVALUE></KEYBINDING><KEYBINDING NAME=\"Name\">"
           "<KEYVALUE VALUETYPE=\"string\">" +
           path + "</KEYVALUE></KEYBINDING></INSTANCENAME>";
}

inline std::string cimBody(const std::string &method, const std::string &params,
                           const std::string &nameSpace = "<NAMESPACE NAME=\"root\"></NAMESPACE>"
                                                          "<NAMESPACE NAME=\"cimv2\"></NAMESPACE>") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
           "<MESSAGE ID=\"4711\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL NAME=\"" +
           method + "\"><LOCALNAMESPACEPATH>" + nameSpace + "</LOCALNAMESPACEPATH>" + params +
           "</IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>";
}

inline std::string getInstanceBody(const std::string &path) {
    return cimBody("GetInstance", "<IPARAMVALUE NAME=\"InstanceName\">" + keyBindings(path) + "</IPARAMVALUE>");
}

inline std::string deleteInstanceBody(const std::string &path) {
    return cimBody("DeleteInstance", "<IPARAMVALUE NAME=\"InstanceName\">" + keyBindings(path) + "</IPARAMVALUE>");
}

inline std::string property(const char *name, const char *type, const std::string &value) {
    return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"" + type + "\"><VALUE>" + value +
           "</VALUE></PROPERTY>";
}

// A new home directory for uid 5001, from the given skeleton.
inline std::string instanceProperties(const std::string &path, const std::string &perms, const std::string &skel) {
    return property("CSName", "string", "h") + property("userName", "string", "joe") +
           property("uid", "string", "5001") + property("primaryGroup", "string", "5001") +
           property("Name", "string", path) + property("initFiles", "boolean", "TRUE") +
           property("initFilePath", "string", skel) + property("autoMountHomeDir", "boolean", "FALSE") +
           property("homeDirForceModify", "boolean", "FALSE") +
           property("homeDirAllowModifyServer", "boolean", "FALSE") +
           property("ownerPerms", "string", perms.substr(0, 1)) +
           property("groupPerms", "string", perms.substr(1, 1)) +
           property("worldPerms", "string", perms.substr(2, 1));
}

inline std::string createInstanceBody(const std::string &path, const std::string &perms, const std::string &skel) {
    return cimBody("CreateInstance", "<IPARAMVALUE NAME=\"NewInstance\"><INSTANCE CLASSNAME="
                                     "\"Vellmar_UserHomeDirectory\">" +
                                         instanceProperties(path, perms, skel) + "</INSTANCE></IPARAMVALUE>");
}

inline std::string modifyInstanceBody(const std::string &path, const std::string &perms, const std::string &skel) {
    return cimBody("ModifyInstance", "<IPARAMVALUE NAME=\"ModifiedInstance\"><VALUE.NAMEDINSTANCE>" +
                                         keyBindings(path) + "<INSTANCE CLASSNAME=\"Vellmar_UserHomeDirectory\">" +
                                         instanceProperties(path, perms, skel) +
                                         "</INSTANCE></VALUE.NAMEDINSTANCE></IPARAMVALUE>");
}

// The server, started in its own scratch directory on a free port. Its
// output goes to serve.err there.
class ServeProcess {
public:
    // A setting of kHttps turns HTTPS on: a free port of its own,
    // httpsPort(), and a certificate for 127.0.0.1 made in dir() as
    // cert.pem, with key.pem.
    explicit ServeProcess(const std::vector<std::string> &settings = {}) {
        writeAccounts();
        openSyslog();
        // Tests running beside this one may take a port between its choice
        // and the server's bind: then the server tries new ones.
        for (int attempt = 1;; ++attempt) {
            port_ = freePort();
            httpsPort_ = freePort();
            std::vector<std::string> args = {WBEM_CIMOM_PATH, "serve", "--http-port", std::to_string(port_),
                                             "--policy-file", dir_.path() + "/policy", "--log-file",
                                             dir_.path() + "/cimom.log", "--pam-service", "wbem"};
            for (const auto &setting : settings)
                if (setting != kHttps) {
                    args.push_back(setting);
                } else {
                    makeCertificate();
                    for (const std::string &a : {std::string("--https-port"), std::to_string(httpsPort_),
                                                 std::string("--certificate"), dir() + "/cert.pem",
                                                 std::string("--private-key"), dir() + "/key.pem"})
                        args.push_back(a);
                }
            if (start(args) || attempt == 5) return;
        }
    }
    static constexpr const char *kHttps = "{https}";
    ServeProcess(const ServeProcess &) = delete;
    ServeProcess &operator=(const ServeProcess &) = delete;
    ~ServeProcess() { stop(); }

    int port() const { return port_; }
    int httpsPort() const { return httpsPort_; }
    // The server's memory, resident now or at its peak (VmRSS, VmHWM), in KiB.
    long memoryKiB(const char *field = "VmRSS") const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field) + 1);
        return -1;
    }
    const std::string &dir() const { return dir_.path(); }

    // Asks the server to stop, once.
    void terminate() {
        if (pid_ > 0 && !terminated_) kill(pid_, SIGTERM);
        terminated_ = true;
    }

    // SIGTERM, then the exit status (-1 when it had to be killed).
    int stop() {
        if (pid_ <= 0) return status_;
        terminate();
        status_ = waitFor(std::chrono::seconds(20));
        if (status_ == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        return status_;
    }

    std::string errors() const { return fileText("serve.err"); }
    std::string fileText(const std::string &name) const {
        std::ifstream in(dir_.path() + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // What the server sent to syslog so far, one message a line, each with
    // its "<priority>" in front.
    std::vector<std::string> syslogLines() { return syslog_->lines(); }

private:
    // The server's /dev/log is a socket of this test.
    void openSyslog() { syslog_ = wbemtest::prepareLogDev(dir_.path()); }

    // pam_wrapper keeps its copy of the PAM set-up in /tmp/pam.X, a letter
    // a process, and its processes clean up each other's (and a process that
    // runs another program leaves its own behind): under parallel tests a
    // server could end up reading another one's. Each server gets a /tmp of
    // its own, with its scratch directory and the build's programs kept
    // where they were.
    bool privateTmp() const {
        return wbemtest::mountFreshKeeping("/tmp", "mode=1777", {dir(), wbemtest::buildOutputs()});
    }

    void makeCertificate() {
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                          dir() + "/key.pem' -out '" + dir() + "/cert.pem' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    }

    void writeAccounts() {
        const std::string &d = dir_.path();
        mkdir((d + "/pam").c_str(), 0700);
        mkdir((d + "/home").c_str(), 0755);
        mkdir((d + "/skel").c_str(), 0755);
        std::ofstream(d + "/skel/local.profile") << "# profile\n";
        std::ofstream(d + "/passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                     << "admin:x:5001:5001::/nonexistent:/bin/false\n"
                                     << "viewer:x:5002:5002::/nonexistent:/bin/false\n";
        std::ofstream(d + "/group") << "root:x:0:\nstaff:x:5001:\n";
        std::ofstream(d + "/passdb") << kAdmin.name << ":" << kAdmin.password << ":wbem\n"
                                     << kViewer.name << ":" << kViewer.password << ":wbem\n";
        for (const char *service : {"wbem", "other"}) {
            std::ofstream pam(d + "/pam/" + service);
            for (const char *kind : {"auth", "account"})
                pam << kind << " required " << kPamModules << " passdb=" << d << "/passdb\n";
        }
        std::ofstream(d + "/policy") << kAdmin.name << ": " << kAdmin.rights << "\n"
                                     << kViewer.name << ": " << kViewer.rights << "\n";
    }

    // Whether serve.err holds the line of this server's plain HTTP port.
    bool announced() const {
        const std::string text = errors(), mark = "cimom: serving CIM-XML on http://";
        const std::string port = ":" + std::to_string(port_) + "\n";
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
            size_t end = text.find('\n', at);
            if (end != std::string::npos && text.compare(end + 1 - port.size(), port.size(), port) == 0) return true;
        }
        return false;
    }

    // False when the server could not take its ports.
    bool start(const std::vector<std::string> &args) {
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        std::vector<std::string> env = {
            "LD_PRELOAD=libpam_wrapper.so",
            // Sanitizer runtimes refuse libraries opened deep-bound; this
            // pam_wrapper reads its switch under uid_wrapper's name.
            "UID_WRAPPER_DISABLE_DEEPBIND=1",
            "PAM_WRAPPER=1",
            "PAM_WRAPPER_SERVICE_DIR=" + dir() + "/pam",
            // The wrappers come before the sanitizer runtime in the list.
            "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0",
            "PATH=/usr/bin:/bin",
        };
        std::string errPath = dir() + "/serve.err", passwd = dir() + "/passwd", group = dir() + "/group";
        pid_ = fork();
        if (pid_ == 0) {
            // What stops the child before the server runs goes to serve.err
            // too, with its reason, for the report below.
            int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
            auto fail = [](const char *what) {
                dprintf(2, "serve fixture: %s: %s\n", what, strerror(errno));
                _exit(126);
            };
            // The test accounts replace the machine's, in this process alone.
            if (unshare(CLONE_NEWNS) != 0) fail("unshare");
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
            if (mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) fail("bind /etc/passwd");
            if (mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) fail("bind /etc/group");
            if (!wbemtest::bindLogDev(dir())) fail("bind /dev");
            if (!privateTmp()) fail("a private /tmp");
            std::vector<char *> argv, envp;
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            for (const auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
            argv.push_back(nullptr);
            envp.push_back(nullptr);
            execve(argv[0], argv.data(), envp.data());
            dprintf(2, "serve fixture: execve %s: %s\n", argv[0], strerror(errno));
            _exit(127);
        }
        // Ready once this server says it serves its port (a connect alone
        // may reach another test's server that took the port first);
        // sanitized builds start slowly.
        for (int i = 0; i < 300; ++i) {
            if (announced()) return true;
            if (int status = waitFor(std::chrono::milliseconds(50)); status != -1) {
                pid_ = -1;
                if (errors().find("cannot listen on") != std::string::npos) return false;
                throw std::runtime_error("cimom serve ended at start (status " + std::to_string(status) +
                                         "): " + errors());
            }
        }
        stop();
        throw std::runtime_error("cimom serve did not start listening: " + errors());
    }

    // The exit status once the child ends within `limit`, else -1.
    int waitFor(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        do {
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < end);
        return -1;
    }

    wbemtest::ScratchDir dir_;
    std::unique_ptr<wbemtest::SyslogSink> syslog_;
    int port_ = 0, httpsPort_ = 0;
    pid_t pid_ = -1;
    int status_ = -1;
    bool terminated_ = false;
};

} // namespace servetest
