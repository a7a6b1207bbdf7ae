// ownershipProbe.cpp: the interposed rename calls. Each stamps the time on
// its thread's first call since arm() and then calls the C library's own
// function, found once with RTLD_NEXT.
#include "ownershipProbe.h"

#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include "benchClock.h"

namespace bench::probe {
namespace {

thread_local double stamp = 0;
thread_local bool armed = false;
bool traceMarks = false;

void note() noexcept {
    if (!armed) return;
    armed = false;
    stamp = now();
    if (traceMarks) mark(kCopyEnd);
}

template <typename Fn>
Fn next(const char *name) noexcept {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

} // namespace

void arm() noexcept {
    stamp = 0;
    armed = true;
}

double copyEnd() noexcept { return stamp; }

void markTrace(bool on) noexcept { traceMarks = on; }

void mark(const char *marker) noexcept { (void)::access(marker, F_OK); }

} // namespace bench::probe

using bench::probe::next;
using bench::probe::note;

extern "C" {

int rename(const char *from, const char *to) {
    static auto fn = next<int (*)(const char *, const char *)>("rename");
    note();
    return fn(from, to);
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
    static auto fn = next<int (*)(int, const char *, int, const char *)>("renameat");
    note();
    return fn(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags) {
    static auto fn = next<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    note();
    return fn(fromDir, from, toDir, to, flags);
}

} // extern "C"
