// benchClock.h: the one clock every timing of the benchmark reads.
#pragma once

#include <time.h>

namespace bench {

// Seconds on the monotonic clock; only differences mean anything.
inline double now() noexcept {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

} // namespace bench
