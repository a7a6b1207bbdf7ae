// resources.h: small move-only guards for the system resources the provider
// holds: descriptors and heap buffers, and a scope guard for the odd one-off
// restore. Each releases its resource on every path out of a scope.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "uniqueFd.h"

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
