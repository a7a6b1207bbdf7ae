// syslogSink.h: what a program under test sends to syslog, caught by the
// test. The program runs in a private mount namespace whose /dev is a
// directory of the test's, with the few devices it needs bound in from the
// real one and its log bound to a datagram socket that the test reads.
#pragma once

#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wbemtest {

// A datagram socket at `path`, read by a thread of its own.
class SyslogSink {
public:
    explicit SyslogSink(const std::string &path) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (path.size() >= sizeof a.sun_path) throw std::runtime_error("syslog socket path too long: " + path);
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            if (fd_ >= 0) close(fd_);
            throw std::runtime_error("cannot bind " + path);
        }
        reader_ = std::thread([this] { read(); });
    }
    ~SyslogSink() {
        stop_ = true;
        reader_.join();
        close(fd_);
    }
    SyslogSink(const SyslogSink &) = delete;
    SyslogSink &operator=(const SyslogSink &) = delete;

    // The messages so far, each with its "<priority>" in front.
    std::vector<std::string> lines() {
        std::this_thread::sleep_for(std::chrono::milliseconds(150)); // what is on its way
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    void read() {
        char buf[8192];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(buf, size_t(n));
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

inline constexpr const char *kLogDevices[] = {"null", "zero", "random", "urandom"};

// DIR/dev with the mount points of the devices and of the log, and the sink
// at DIR/syslog that the log is to be bound to.
inline std::unique_ptr<SyslogSink> prepareLogDev(const std::string &dir) {
    mkdir((dir + "/dev").c_str(), 0755);
    for (const char *name : kLogDevices) std::ofstream(dir + "/dev/" + name);
    std::ofstream(dir + "/dev/log");
    auto sink = std::make_unique<SyslogSink>(dir + "/syslog");
    // As the machine's own log: anyone may write to it.
    if (chmod((dir + "/syslog").c_str(), 0666) != 0) throw std::runtime_error("cannot open " + dir + "/syslog to all");
    return sink;
}

// In a private mount namespace: DIR/dev, as prepareLogDev made it, becomes
// /dev, its devices the real ones and its log the sink.
inline bool bindLogDev(const std::string &dir) {
    for (const char *name : kLogDevices)
        if (mount(("/dev/" + std::string(name)).c_str(), (dir + "/dev/" + name).c_str(), nullptr, MS_BIND,
                  nullptr) != 0)
            return false;
    return mount((dir + "/syslog").c_str(), (dir + "/dev/log").c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount((dir + "/dev").c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

} // namespace wbemtest
