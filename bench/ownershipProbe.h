// ownershipProbe.h: when the provider's ownership walk starts. The walk has
// no entry point of its own and its functions are internal to the provider,
// so the benchmark executable, which links the provider's object files,
// defines the C library's group lookups and ownership changes in their
// place and stamps the first such call of each request. The walk begins
// with the group lookup and is a create request's last step, so the walk's
// time is the request's end minus that stamp.
#pragma once

namespace bench::probe {

// Forget the calling thread's stamp before a request.
void arm() noexcept;
// The monotonic time of the thread's first group lookup or ownership change
// since arm(), or 0 when there was none.
double walkStart() noexcept;
// Also write kWalkStart into a system call trace at that moment.
void markTrace(bool on) noexcept;

// A system call naming a marker path, so a trace can be cut at that point.
void mark(const char *marker) noexcept;
inline constexpr char kRequestStart[] = "/.wbem-bench/request-start";
inline constexpr char kWalkStart[] = "/.wbem-bench/walk-start";
inline constexpr char kRequestEnd[] = "/.wbem-bench/request-end";

} // namespace bench::probe
