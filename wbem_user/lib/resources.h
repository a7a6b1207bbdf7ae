// resources.h: small move-only guards for the system resources the provider
// holds: descriptors and heap buffers, and a scope guard for the odd one-off
// restore. Each releases its resource on every path out of a scope.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Runs a callable when the scope ends unless cancelled: for the odd one-off
// restore that has no guard type of its own.
template <typename F>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(F f) noexcept : f_(std::move(f)) {}
    ScopeExit(ScopeExit &&o) noexcept : f_(std::move(o.f_)), armed_(std::exchange(o.armed_, false)) {}
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;
    ScopeExit &operator=(ScopeExit &&) = delete;
    ~ScopeExit() {
        if (armed_) f_();
    }
    void cancel() noexcept { armed_ = false; }

private:
    F f_;
    bool armed_ = true;
};
