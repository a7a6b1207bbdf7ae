// processRun.cpp: spawning and reaping peers and child requests, sampling
// their descriptors and memory from a second thread, and reading strace
// output.
#include "processRun.h"

#include "benchClock.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

extern char **environ;

namespace bench {
namespace {

int countFds(const std::string &dir) {
    DIR *d = ::opendir(dir.c_str());
    if (!d) return 0;
    int n = 0;
    while (const dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// The peak resident size a /proc/PID/status reports, in KiB; 0 when gone.
long peakRss(const std::string &status) {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Polls the child's descriptors and peak resident size until stopped; the
// most seen is the result. The child has run exec when posix_spawn returns,
// so what it reports is the program's own, not the benchmark's memory.
class Sampler {
public:
    explicit Sampler(pid_t pid) : proc_("/proc/" + std::to_string(pid)) {
        thread_ = std::thread([this] {
            while (!stop_.load(std::memory_order_relaxed)) {
                maxFds_ = std::max(maxFds_, countFds(proc_ + "/fd"));
                maxRss_ = std::max(maxRss_, peakRss(proc_ + "/status"));
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    void finish(RunResult &r) {
        stop_ = true;
        thread_.join();
        r.maxFds = maxFds_;
        r.maxRssKiB = maxRss_;
    }

private:
    std::string proc_;
    std::atomic<bool> stop_{false};
    int maxFds_ = 0;
    long maxRss_ = 0;
    std::thread thread_;
};

pid_t waitRetrying(pid_t pid, int *status) {
    pid_t r;
    do r = ::waitpid(pid, status, 0);
    while (r < 0 && errno == EINTR);
    return r;
}

// The name of the call on one strace line, or "" for a line that is not
// the start of a call.
std::string callName(const std::string &line) {
    std::size_t i = 0;
    while (i < line.size() && (std::isdigit(static_cast<unsigned char>(line[i])) || line[i] == ' ')) ++i;
    if (line.compare(i, 3, "+++") == 0 || line.compare(i, 3, "---") == 0 || line.compare(i, 4, "<...") == 0)
        return "";
    std::size_t paren = line.find('(', i);
    if (paren == std::string::npos) return "";
    return line.substr(i, paren - i);
}

} // namespace

bool RunResult::succeeded() const { return status == 0; }

RunResult runProgram(const std::vector<std::string> &argv, bool sample) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    RunResult r;
    // What a command prints would break up the benchmark's table; its
    // standard output goes nowhere, its errors still show.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return r;
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    double start = now();
    pid_t pid;
    int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return r;
    std::optional<Sampler> sampler;
    if (sample) sampler.emplace(pid);
    int status = 0;
    pid_t reaped = waitRetrying(pid, &status);
    r.seconds = now() - start;
    if (sampler) sampler->finish(r);
    if (reaped == pid) r.status = status;
    return r;
}

std::string findProgram(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

SyscallCount countTrace(const std::string &file, const std::string &from, const std::string &to) {
    SyscallCount c;
    std::ifstream in(file);
    std::string line;
    bool counting = from.empty();
    bool sawTo = to.empty();
    while (std::getline(in, line)) {
        if (!from.empty() && !counting) {
            counting = line.find(from) != std::string::npos;
            continue;
        }
        if (!to.empty() && line.find(to) != std::string::npos) {
            sawTo = true;
            break;
        }
        std::string name = callName(line);
        if (name.empty()) continue;
        ++c.total;
        ++c.byName[name];
    }
    c.foundMarkers = counting && sawTo;
    return c;
}

} // namespace bench
