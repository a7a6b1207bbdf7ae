// allocationCount.h: how many allocations the calling thread makes between
// two points. The benchmark executable defines malloc, calloc and realloc in
// the C library's place (the provider's object files and libcimapi bind to
// them), counting only on a thread that asked to. A sanitizer that owns the
// allocator leaves no room for that: the count is then unavailable.
#pragma once

namespace bench::allocations {

bool available() noexcept;
// Starts counting the calling thread's allocations from zero.
void start() noexcept;
// Stops counting and returns the count since start().
long stop() noexcept;

} // namespace bench::allocations
