// progress.h: what a person at a terminal sees while a long create or
// delete runs: objects done against objects counted, on standard error,
// from about a second on, cleared again before the summary line.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace cimom {

// Shows "LABEL: N of TOTAL objects" while it lives, N asked of `done` a few
// times a second, TOTAL asked of `total` once, when the line is first drawn.
// Shows nothing, and asks for nothing, unless `wanted` (no --json) and
// standard error is a terminal, and nothing for work that ends within the
// first second.
class Progress {
public:
    Progress(bool wanted, std::string label, std::function<std::uint64_t()> total, std::function<std::uint64_t()> done);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

private:
    void show();

    std::string label_;
    std::function<std::uint64_t()> total_, done_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    bool shown_ = false;
    std::thread thread_;
};

} // namespace cimom
