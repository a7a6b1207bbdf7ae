// ownershipProbe.cpp: the interposed group lookups and ownership changes.
// Each stamps the time on its thread's first call since arm() and then calls
// the C library's own function, found once with RTLD_NEXT.
#include "ownershipProbe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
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
    if (traceMarks) mark(kWalkStart);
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

double walkStart() noexcept { return stamp; }

void markTrace(bool on) noexcept { traceMarks = on; }

void mark(const char *marker) noexcept { (void)::access(marker, F_OK); }

} // namespace bench::probe

using bench::probe::next;
using bench::probe::note;

extern "C" {

int getgrnam_r(const char *name, struct group *grp, char *buf, size_t len, struct group **result) {
    static auto fn = next<int (*)(const char *, struct group *, char *, size_t, struct group **)>("getgrnam_r");
    note();
    return fn(name, grp, buf, len, result);
}

int getgrgid_r(gid_t gid, struct group *grp, char *buf, size_t len, struct group **result) {
    static auto fn = next<int (*)(gid_t, struct group *, char *, size_t, struct group **)>("getgrgid_r");
    note();
    return fn(gid, grp, buf, len, result);
}

struct group *getgrnam(const char *name) {
    static auto fn = next<struct group *(*)(const char *)>("getgrnam");
    note();
    return fn(name);
}

struct group *getgrgid(gid_t gid) {
    static auto fn = next<struct group *(*)(gid_t)>("getgrgid");
    note();
    return fn(gid);
}

int fchownat(int dirfd, const char *path, uid_t owner, gid_t group, int flags) {
    static auto fn = next<int (*)(int, const char *, uid_t, gid_t, int)>("fchownat");
    note();
    return fn(dirfd, path, owner, group, flags);
}

int fchown(int fd, uid_t owner, gid_t group) {
    static auto fn = next<int (*)(int, uid_t, gid_t)>("fchown");
    note();
    return fn(fd, owner, group);
}

int chown(const char *path, uid_t owner, gid_t group) {
    static auto fn = next<int (*)(const char *, uid_t, gid_t)>("chown");
    note();
    return fn(path, owner, group);
}

int lchown(const char *path, uid_t owner, gid_t group) {
    static auto fn = next<int (*)(const char *, uid_t, gid_t)>("lchown");
    note();
    return fn(path, owner, group);
}

} // extern "C"
