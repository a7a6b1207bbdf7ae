// faultInject.cpp: the wrappers. Each asks whether this call is the one to
// fail; if not it forwards to the next definition (the C library's).
#include "faultInject.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

// A sanitizer that owns the allocator must keep malloc and calloc to itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WBEM_FAULT_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define WBEM_FAULT_SANITIZED_ALLOCATOR 1
#endif
#endif
#ifndef WBEM_FAULT_SANITIZED_ALLOCATOR
#define WBEM_FAULT_SANITIZED_ALLOCATOR 0
#endif

namespace fault {
namespace {

enum class Mode { off, counting, armed };

struct State {
    Mode mode = Mode::off;
    std::string call;
    int nth = 0;
    int error = 0;
    bool everyCall = false;
    bool fired = false;
    std::function<void()> change; // run instead of failing, when set
    std::string alsoCall;         // fails on every call besides the armed failure
    int alsoError = 0;
    bool forObject = false;       // only calls that examine this object count
    dev_t dev = 0;
    ino_t ino = 0;
    int objectSeen = 0;
    std::map<std::string, int> seen;
    pid_t pid = 0;        // the process that armed
    bool inChild = false; // the calls counted are those of a process forked from it
    int depth = 0; // a wrapper called from inside the bookkeeping is not counted
};

thread_local State state;

// Read by every wrapper before anything else: trivially initialised, so a
// call made while a thread starts or ends never reaches the state above.
constinit thread_local bool watching = false;
constinit thread_local const char *allocationObject = nullptr;

// Decides whether this call fails; sets errno when it does. An armed change
// is run instead, and the call then goes ahead.
bool shouldFail(const char *name) {
    if (!watching) return false;
    State &s = state;
    if (s.mode == Mode::off || s.depth > 0) return false;
    if ((::getpid() != s.pid) != s.inChild) return false;
    ++s.depth;
    int n = ++s.seen[name];
    if (s.mode == Mode::armed && s.alsoCall == name) {
        --s.depth;
        errno = s.alsoError;
        return true;
    }
    bool fail = s.mode == Mode::armed && !s.forObject && s.call == name && (n == s.nth || (s.everyCall && n > s.nth));
    if (fail && s.change) {
        s.fired = true;
        s.change();
        fail = false;
    }
    --s.depth;
    if (fail) {
        s.fired = true;
        errno = s.error;
    }
    return fail;
}

// Whether this call, which found the status st, is the armed one of an
// object's; sets errno when it is.
bool objectFails(const char *name, const struct stat &st) {
    if (!watching) return false;
    State &s = state;
    if (s.mode != Mode::armed || !s.forObject || s.depth > 0 || s.call != name) return false;
    if (st.st_dev != s.dev || st.st_ino != s.ino || ++s.objectSeen != s.nth) return false;
    s.fired = true;
    errno = s.error;
    return true;
}

bool endsWith(const char *text, const char *tail) {
    size_t n = strlen(text), m = strlen(tail);
    return n >= m && strcmp(text + n - m, tail) == 0;
}

bool isRuntime(const char *file) {
    for (const char *lib : {"/libc.so.6", "/libstdc++.so.6", "/libgcc_s.so.1", "/libasan.so.8", "/libubsan.so.1"})
        if (endsWith(file, lib)) return true;
    return false;
}

// Whether the allocation being made comes from the chosen object: the
// frames of the executable that hold the wrapper and of the runtimes are
// skipped, the first other frame decides.
bool fromChosenObject() {
    void *frames[32];
    int n = backtrace(frames, 32);
    Dl_info self{}, info{};
    dladdr(reinterpret_cast<void *>(&fromChosenObject), &self);
    bool leading = true;
    for (int i = 0; i < n; ++i) {
        if (!dladdr(frames[i], &info) || !info.dli_fname) return false;
        if (leading && info.dli_fbase == self.dli_fbase) continue;
        leading = false;
        if (isRuntime(info.dli_fname)) continue;
        return endsWith(info.dli_fname, allocationObject);
    }
    return false;
}

// shouldFail for an allocation; errno is ENOMEM when it fails.
bool allocationFails(const char *name) {
    if (!watching) return false;
    State &s = state;
    if (s.depth > 0) return false;
    if (allocationObject) {
        ++s.depth;
        bool chosen = fromChosenObject();
        --s.depth;
        if (!chosen) return false;
    }
    if (!shouldFail(name)) return false;
    errno = ENOMEM;
    return true;
}

template <typename F>
F next(const char *name) {
    void *p = dlsym(RTLD_NEXT, name);
    if (!p) {
        std::fprintf(stderr, "faultInject: no next definition of %s\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(p);
}

} // namespace

const char *const kCalls[] = {"open",   "openat", "read",     "write",  "fstat",   "fstatat",
                              "stat",   "lstat", "statx",  "mkdir",    "mkdirat", "chmod",  "fchmod",
                              "fchmodat", "chown", "fchown",  "lchown", "fchownat", "rename",
                              "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "fork", "vfork",  "waitpid",
                              "execl",  "strdup", "getgrnam_r", "getgrgid_r", "close", "fcntl", "nanosleep",
                              "pthread_setspecific", "pthread_key_create", "copy_file_range", "lseek", "ftruncate",
#if !WBEM_FAULT_SANITIZED_ALLOCATOR
                              "malloc", "calloc",
#endif
                              nullptr};

bool canFail(const char *call) {
    for (const char *const *c = kCalls; *c; ++c)
        if (strcmp(*c, call) == 0) return true;
    return false;
}

void arm(const std::string &call, int nth, int error, bool everyCall) {
    state.seen.clear();
    state.pid = ::getpid();
    state.inChild = false;
    state.alsoCall.clear();
    state.change = nullptr;
    state.forObject = false;
    state.call = call;
    state.nth = nth;
    state.error = error;
    state.everyCall = everyCall;
    state.fired = false;
    state.mode = Mode::armed;
    watching = true;
}

void armChange(const std::string &call, int nth, std::function<void()> change) {
    arm(call, nth, 0);
    state.change = std::move(change);
}

void alsoFail(const std::string &call, int error) {
    state.alsoCall = call;
    state.alsoError = error;
}

void armForObject(const std::string &call, dev_t dev, ino_t ino, int nth, int error) {
    arm(call, nth, error);
    state.forObject = true;
    state.dev = dev;
    state.ino = ino;
    state.objectSeen = 0;
}

void armInChild(const std::string &call, int nth, int error) {
    arm(call, nth, error);
    state.inChild = true;
}

void armChangeInChild(const std::string &call, int nth, std::function<void()> change) {
    armChange(call, nth, std::move(change));
    state.inChild = true;
}

void count() {
    state.seen.clear();
    state.pid = ::getpid();
    state.inChild = false;
    state.fired = false;
    state.mode = Mode::counting;
    watching = true;
}

void disarm() {
    state.mode = Mode::off;
    state.alsoCall.clear();
    state.forObject = false;
    state.change = nullptr;
    watching = false;
}

void allocationsFrom(const char *object) {
    if (object) { // the unwinder loads on first use, which allocates
        void *frame;
        backtrace(&frame, 1);
    }
    allocationObject = object;
}

int calls(const std::string &call) {
    auto it = state.seen.find(call);
    return it == state.seen.end() ? 0 : it->second;
}

bool fired() { return state.fired; }

} // namespace fault

using fault::next;
using fault::shouldFail;

#define WRAP(ret, name, params, args)                                      \
    extern "C" ret name params {                                           \
        if (shouldFail(#name)) return (ret)-1;                             \
        static auto real = next<ret(*) params>(#name);                     \
        return real args;                                                  \
    }

WRAP(ssize_t, read, (int fd, void *buf, size_t n), (fd, buf, n))
WRAP(ssize_t, write, (int fd, const void *buf, size_t n), (fd, buf, n))
WRAP(int, statx, (int dirfd, const char *path, int flags, unsigned mask, struct statx *st),
     (dirfd, path, flags, mask, st))
WRAP(int, fstatat, (int dirfd, const char *path, struct stat *st, int flags), (dirfd, path, st, flags))
WRAP(int, stat, (const char *path, struct stat *st), (path, st))
WRAP(int, lstat, (const char *path, struct stat *st), (path, st))
WRAP(int, mkdir, (const char *path, mode_t mode), (path, mode))
WRAP(int, mkdirat, (int dirfd, const char *path, mode_t mode), (dirfd, path, mode))
WRAP(int, chmod, (const char *path, mode_t mode), (path, mode))
WRAP(int, fchmod, (int fd, mode_t mode), (fd, mode))
WRAP(int, fchmodat, (int dirfd, const char *path, mode_t mode, int flags), (dirfd, path, mode, flags))
WRAP(int, chown, (const char *path, uid_t u, gid_t g), (path, u, g))
WRAP(int, fchown, (int fd, uid_t u, gid_t g), (fd, u, g))
WRAP(int, lchown, (const char *path, uid_t u, gid_t g), (path, u, g))
WRAP(int, fchownat, (int dirfd, const char *path, uid_t u, gid_t g, int flags), (dirfd, path, u, g, flags))
WRAP(int, rename, (const char *from, const char *to), (from, to))
WRAP(int, renameat, (int fromfd, const char *from, int tofd, const char *to), (fromfd, from, tofd, to))
WRAP(int, renameat2, (int fromfd, const char *from, int tofd, const char *to, unsigned flags),
     (fromfd, from, tofd, to, flags))
WRAP(int, unlink, (const char *path), (path))
WRAP(int, unlinkat, (int dirfd, const char *path, int flags), (dirfd, path, flags))
WRAP(int, rmdir, (const char *path), (path))
WRAP(int, close, (int fd), (fd))
WRAP(int, nanosleep, (const struct timespec *req, struct timespec *rem), (req, rem))
WRAP(ssize_t, copy_file_range, (int in, loff_t *inAt, int out, loff_t *outAt, size_t n, unsigned flags),
     (in, inAt, out, outAt, n, flags))
WRAP(off_t, lseek, (int fd, off_t at, int whence), (fd, at, whence))
WRAP(int, ftruncate, (int fd, off_t size), (fd, size))
WRAP(pid_t, fork, (void), ())
WRAP(pid_t, waitpid, (pid_t pid, int *status, int options), (pid, status, options))

extern "C" int fstat(int fd, struct stat *st) {
    if (shouldFail("fstat")) return -1;
    static auto real = next<int (*)(int, struct stat *)>("fstat");
    int rc = real(fd, st);
    if (rc == 0 && fault::objectFails("fstat", *st)) return -1;
    return rc;
}

extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (shouldFail("open")) return -1;
    static auto real = next<int (*)(const char *, int, ...)>("open");
    return real(path, flags, mode);
}

extern "C" int openat(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (shouldFail("openat")) return -1;
    static auto real = next<int (*)(int, const char *, int, ...)>("openat");
    return real(dirfd, path, flags, mode);
}

// Only the lock commands of fcntl fail: the locks of the requests are the
// one use whose failure decides a request's outcome.
extern "C" int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    bool lock = cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_SETLK || cmd == F_SETLKW;
    if (lock && shouldFail("fcntl")) return -1;
    static auto real = next<int (*)(int, int, ...)>("fcntl");
    return real(fd, cmd, arg);
}

// A wrapper cannot hand a real vfork back to its caller (the child would
// return through the wrapper's frame), so the child comes from fork here.
extern "C" pid_t vfork(void) {
    if (shouldFail("vfork")) return -1;
    static auto realFork = next<pid_t (*)(void)>("fork");
    return realFork();
}

extern "C" int execl(const char *path, const char *arg, ...) {
    const char *argv[16];
    int n = 0;
    argv[n++] = arg;
    va_list ap;
    va_start(ap, arg);
    while (n < 15 && (argv[n] = va_arg(ap, const char *)) != nullptr) ++n;
    va_end(ap);
    argv[n] = nullptr;
    if (shouldFail("execl")) return -1;
    return execv(path, const_cast<char *const *>(argv));
}

#if !WBEM_FAULT_SANITIZED_ALLOCATOR
// The C library's own entry points, which need no lookup that could
// allocate.
extern "C" void *__libc_malloc(size_t n);
extern "C" void *__libc_calloc(size_t n, size_t size);

extern "C" void *malloc(size_t n) {
    if (fault::allocationFails("malloc")) return nullptr;
    return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t size) {
    if (fault::allocationFails("calloc")) return nullptr;
    return __libc_calloc(n, size);
}

void *allocateCopy(size_t n) { return __libc_malloc(n); }
#else
void *allocateCopy(size_t n) { return malloc(n); }
#endif

extern "C" char *strdup(const char *s) {
    if (fault::allocationFails("strdup")) return nullptr;
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(allocateCopy(n));
    if (p) memcpy(p, s, n);
    return p;
}

// A sanitizer's runtime stores a thread-specific value while a thread
// starts, before the thread may run instrumented code or allocate: so this
// wrapper is not instrumented, and the next definition is looked up before
// main.
namespace {
using SetSpecific = int (*)(pthread_key_t, const void *);
SetSpecific realSetSpecific = nullptr;
__attribute__((constructor)) void findSetSpecific() { realSetSpecific = next<SetSpecific>("pthread_setspecific"); }
} // namespace

extern "C" __attribute__((no_sanitize_thread)) int pthread_setspecific(pthread_key_t key, const void *value) {
    if (fault::watching && shouldFail("pthread_setspecific")) return fault::state.error;
    if (!realSetSpecific) findSetSpecific(); // called before the constructors ran
    return realSetSpecific(key, value);
}

// A sanitizer's runtime makes a key as it starts, before it can trace a
// call: so, as above, nothing on the way is instrumented, and the next
// definition is held in a plain pointer, never a guarded static.
namespace {
using KeyCreate = int (*)(pthread_key_t *, void (*)(void *));
KeyCreate realKeyCreate = nullptr;
__attribute__((constructor, no_sanitize_thread)) void findKeyCreate() {
    realKeyCreate = reinterpret_cast<KeyCreate>(dlsym(RTLD_NEXT, "pthread_key_create"));
}
} // namespace

extern "C" __attribute__((no_sanitize_thread)) int pthread_key_create(pthread_key_t *key, void (*destructor)(void *)) {
    if (fault::watching && shouldFail("pthread_key_create")) return fault::state.error;
    if (!realKeyCreate) findKeyCreate(); // called before the constructors ran
    return realKeyCreate(key, destructor);
}

extern "C" int getgrnam_r(const char *name, struct group *grp, char *buf, size_t len, struct group **result) {
    if (shouldFail("getgrnam_r")) {
        *result = nullptr;
        return fault::state.error;
    }
    static auto real = next<int (*)(const char *, struct group *, char *, size_t, struct group **)>("getgrnam_r");
    return real(name, grp, buf, len, result);
}

extern "C" int getgrgid_r(gid_t gid, struct group *grp, char *buf, size_t len, struct group **result) {
    if (shouldFail("getgrgid_r")) {
        *result = nullptr;
        return fault::state.error;
    }
    static auto real = next<int (*)(gid_t, struct group *, char *, size_t, struct group **)>("getgrgid_r");
    return real(gid, grp, buf, len, result);
}
