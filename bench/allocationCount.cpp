// allocationCount.cpp: the counting allocation entry points. Each forwards to
// the C library's own, which needs no lookup that could itself allocate.
#include "allocationCount.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_SANITIZED_ALLOCATOR 1
#else
#define BENCH_SANITIZED_ALLOCATOR 0
#endif

namespace bench::allocations {
namespace {

thread_local bool counting = false;
thread_local long count = 0;

} // namespace

bool available() noexcept { return !BENCH_SANITIZED_ALLOCATOR; }

void start() noexcept {
    count = 0;
    counting = true;
}

long stop() noexcept {
    counting = false;
    return count;
}

#if !BENCH_SANITIZED_ALLOCATOR
namespace {

void note() noexcept {
    if (counting) ++count;
}

} // namespace
} // namespace bench::allocations

extern "C" {
void *__libc_malloc(std::size_t n);
void *__libc_calloc(std::size_t n, std::size_t size);
void *__libc_realloc(void *p, std::size_t n);

void *malloc(std::size_t n) {
    bench::allocations::note();
    return __libc_malloc(n);
}

void *calloc(std::size_t n, std::size_t size) {
    bench::allocations::note();
    return __libc_calloc(n, size);
}

void *realloc(void *p, std::size_t n) {
    bench::allocations::note();
    return __libc_realloc(p, n);
}
} // extern "C"
#else
} // namespace bench::allocations
#endif
