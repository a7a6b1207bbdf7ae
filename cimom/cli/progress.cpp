// progress.cpp: the progress line, drawn by a thread of its own while the
// provider works on the calling thread.
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace cimom {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstShown = 1s;
constexpr auto kRedrawn = 250ms;

// Straight to the descriptor: one write per line, never interleaved with
// what the stream of the calling thread buffers.
void writeError(const std::string &text) {
    const char *data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, data, left);
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

Progress::Progress(bool wanted, std::string label, std::function<std::uint64_t()> total,
                   std::function<std::uint64_t()> done)
    : label_(std::move(label)), total_(std::move(total)), done_(std::move(done)) {
    if (wanted && isatty(STDERR_FILENO)) thread_ = std::thread([this] { show(); });
}

Progress::~Progress() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_one();
    thread_.join();
    // Erase the line so that the summary stands alone.
    if (shown_) writeError("\r\033[K");
}

// The total is asked for only once the work has lasted a second, so that
// what ends sooner costs no count at all.
void Progress::show() {
    std::unique_lock lock(mutex_);
    if (stop_.wait_for(lock, kFirstShown, [this] { return stopping_; })) return;
    const std::uint64_t total = total_();
    do {
        std::uint64_t done = std::min(done_(), total);
        writeError("\r\033[K" + label_ + ": " + std::to_string(done) + " of " + std::to_string(total) + " objects");
        shown_ = true;
    } while (!stop_.wait_for(lock, kRedrawn, [this] { return stopping_; }));
}

} // namespace cimom
