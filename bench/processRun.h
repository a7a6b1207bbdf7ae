// processRun.h: the peer programs and the benchmark's own child requests,
// started as an administrator's shell starts them and timed from start to
// reaping, with, on request, their peak memory and open descriptors.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct RunResult {
    int status = -1;        // the wait status; -1 when the program could not start
    double seconds = 0;     // from spawn to reaping
    long maxRssKiB = 0;     // peak resident size, when sampled
    int maxFds = 0;         // most descriptors seen open at once, when sampled
    bool succeeded() const; // exited with 0
};

// Runs argv[0], an absolute path, with the remaining arguments. The child is
// made with posix_spawn (a vfork-style clone), never with fork, so the cost
// of starting it does not grow with the benchmark's own size.
RunResult runProgram(const std::vector<std::string> &argv, bool sample = false);

// The program's absolute path from PATH, or "" when there is none.
std::string findProgram(const std::string &name);

// System calls in a trace written by `strace -f -o FILE`: each call counts
// once (a call that a process switch splits shows as unfinished and resumed),
// signals and exits do not count. With markers, only the calls between the
// line naming `from` and the line naming `to` count.
struct SyscallCount {
    std::uint64_t total = 0;
    std::map<std::string, std::uint64_t> byName;
    bool foundMarkers = true;
};
SyscallCount countTrace(const std::string &file, const std::string &from = "", const std::string &to = "");

} // namespace bench
