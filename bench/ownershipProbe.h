// ownershipProbe.h: where the copy of a create request ends, so that the
// ownership walk after it can be timed alone. The walk has no entry point of
// its own and its functions are internal to the provider, so the benchmark
// executable, which links the provider's object files, defines the C
// library's rename calls in their place and stamps the first one of each
// request: the renames of the init files follow the copy directly, and the
// walk is what comes after them. A group lookup is no mark: a create may
// look the group up before it copies.
#pragma once

namespace bench::probe {

// Forget the calling thread's stamp before a request.
void arm() noexcept;
// The monotonic time of the thread's first rename since arm(), or 0 when
// there was none.
double copyEnd() noexcept;
// Also write kCopyEnd into a system call trace at that moment.
void markTrace(bool on) noexcept;

// A system call naming a marker path, so a trace can be cut at that point.
void mark(const char *marker) noexcept;
inline constexpr char kRequestStart[] = "/.wbem-bench/request-start";
inline constexpr char kCopyEnd[] = "/.wbem-bench/copy-end";
inline constexpr char kRequestEnd[] = "/.wbem-bench/request-end";

} // namespace bench::probe
