// moveCopier.cpp: the copier process of a move across file systems: how it
// is made (descriptors, session, ids, capabilities), the watch kept on it
// from the request's thread, and the root-only setting of its deadline.
#include "moveCopier.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "homeDir.h"
#include "resources.h"

namespace copier {
namespace {

// Reserved, not committed: only what the copy touches costs memory.
constexpr std::size_t kArenaSize = std::size_t{512} << 20;
constexpr int kWatchMs = 50;
// Where the copier keeps the descriptors it needs: the source, the copy,
// the report pipe and the go pipe, above 0-2, which lead to /dev/null.
constexpr int kFirstKept = 3;
constexpr int kKept = 4;

struct Mapping {
    void *at;
    std::size_t size;
    Mapping(std::size_t n, int flags) noexcept
        : at(::mmap(nullptr, n, PROT_READ | PROT_WRITE, flags | MAP_ANONYMOUS, -1, 0)), size(n) {}
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping() {
        if (at != MAP_FAILED) ::munmap(at, size);
    }
    explicit operator bool() const noexcept { return at != MAP_FAILED; }
};

struct Pipe {
    UniqueFd read, write;
    bool open() noexcept {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

bool readAll(int fd, void *to, std::size_t n) noexcept {
    char *at = static_cast<char *>(to);
    while (n > 0) {
        ssize_t got = ::read(fd, at, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const void *from, std::size_t n) noexcept {
    const char *at = static_cast<const char *>(from);
    while (n > 0) {
        ssize_t put = ::write(fd, at, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        at += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// ---- in the copier: system calls only ---------------------------------------------

// The descriptors the copier needs, moved to 3, 4, ...; every other one of
// the host's closed, and 0-2 on /dev/null: the copier holds no terminal,
// socket or file of the host's.
bool keepOnly(const int (&keep)[kKept]) noexcept {
    int moved[kKept];
    for (int i = 0; i < kKept; ++i)
        if ((moved[i] = ::fcntl(keep[i], F_DUPFD_CLOEXEC, kFirstKept + kKept)) < 0) return false;
    for (int i = 0; i < kKept; ++i)
        if (::dup3(moved[i], kFirstKept + i, O_CLOEXEC) < 0) return false;
    if (::close_range(kFirstKept + kKept, ~0U, 0) != 0) return false;
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < kFirstKept; ++fd)
        if (null < 0 ? ::close(fd) != 0 && errno != EBADF : fd != null && ::dup2(null, fd) < 0) return false;
    return null < kFirstKept || ::close(null) == 0;
}

// The owner's file-system ids and groups; then no capability at all, so
// the ids alone decide what the copy may do, and not dumpable, so no one
// but root may look into it.
bool takeOwnersRights(const Owner &owner) noexcept {
    if (owner.uid == 0 || ::syscall(SYS_setgroups, owner.groupCount, owner.groups) != 0) return false;
    (void)::syscall(SYS_setfsgid, owner.gid);
    (void)::syscall(SYS_setfsuid, owner.uid);
    if (::syscall(SYS_setfsgid, static_cast<gid_t>(-1)) != static_cast<long>(owner.gid) ||
        ::syscall(SYS_setfsuid, static_cast<uid_t>(-1)) != static_cast<long>(owner.uid))
        return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    return ::syscall(SYS_capset, &header, none) == 0 && ::prctl(PR_SET_DUMPABLE, 0) == 0;
}

// The copier's whole life. Every signal stays blocked, as the fork left
// it, so none of the host's handlers ever runs here. It starts once the
// host holds it by a pidfd (a byte on the go pipe); without the byte the
// host is gone and nothing is copied. It ends with the host, too.
[[noreturn]] void runCopier(const int (&keep)[kKept], const Owner &owner, void *arena,
                            std::atomic<std::uint64_t> *progress) noexcept {
    ownercopy::Result result;
    result.cause = ownercopy::Cause::failed;
    bool ready = keepOnly(keep) && ::setsid() >= 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
    const int from = kFirstKept, to = kFirstKept + 1, report = kFirstKept + 2, go = kFirstKept + 3;
    char byte;
    ssize_t got;
    while ((got = ::read(go, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (!ready || got != 1) ::_exit(1);
    if (takeOwnersRights(owner)) {
        ::umask(0); // the modes made are the source's, exactly
        ownercopy::copyTree(from, to, owner.uid, {static_cast<char *>(arena), kArenaSize}, progress, result);
    } else {
        result.cause = ownercopy::Cause::noRights;
    }
    ::_exit(writeAll(report, &result, sizeof result) ? 0 : 1);
}

// ---- in the request's thread --------------------------------------------------------

long long nowMs() noexcept {
    struct timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The text of a small file of /proc/`pid` ("self" for 0), or empty.
std::size_t readProc(pid_t pid, const char *file, char (&text)[4096]) noexcept {
    char path[64];
    if (pid) std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
    else std::snprintf(path, sizeof path, "/proc/self/%s", file);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    ssize_t n = fd ? ::read(fd.get(), text, sizeof text - 1) : -1;
    text[n > 0 ? n : 0] = '\0';
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The process that traces `pid` (0 for this one), 0 for none.
int tracerOf(pid_t pid) noexcept {
    char text[4096];
    (void)readProc(pid, "status", text);
    const char *tracer = ::strstr(text, "\nTracerPid:");
    return tracer ? std::atoi(tracer + 11) : 0;
}

// Whether the copier is stopped by a signal (state 'T' in /proc/PID/stat)
// or traced by another than whoever traces the host: an administrator's
// strace -f of the object manager follows the copier too and is let be.
// Only root could do either.
bool haltedOrTraced(pid_t pid) noexcept {
    char text[4096];
    if (readProc(pid, "stat", text) > 0) {
        const char *close = ::strrchr(text, ')'); // the program's name may hold anything
        if (close && close[1] == ' ' && close[2] == 'T') return true;
    }
    int tracer = tracerOf(pid);
    return tracer != 0 && tracer != tracerOf(0);
}

void kill(const UniqueFd &pidfd, pid_t pid) noexcept {
    if (!pidfd || ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) ::kill(pid, SIGKILL);
}

// Collects the copier and tells what ended it: the signal, or 0 when it
// exited or when the host collected it first.
int reap(const UniqueFd &pidfd, pid_t pid) noexcept {
    siginfo_t info{};
    int rc;
    do {
        rc = pidfd ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED)
                   : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    } while (rc < 0 && errno == EINTR);
    if (rc != 0) return 0;
    return info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? info.si_status : 0;
}

// Waits for the report, or for the copier's end without one; gives up on
// a copier that is stopped, traced, or makes no progress for the deadline.
Ended watch(int report, const UniqueFd &pidfd, pid_t pid, const std::atomic<std::uint64_t> &progress,
            unsigned deadlineSeconds, ownercopy::Result &result) noexcept {
    std::uint64_t seen = progress.load();
    long long last = nowMs();
    for (;;) {
        struct pollfd waits[2] = {{report, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
        int n = ::poll(waits, pidfd ? 2 : 1, kWatchMs);
        if (n < 0 && errno != EINTR) return Ended::notLearnt;
        if (n > 0) {
            // Ended, or reporting: whatever it wrote is in the pipe by now.
            if (!waits[0].revents && ::poll(waits, 1, 0) != 1) return Ended::notLearnt;
            if (!readAll(report, &result, sizeof result)) return Ended::notLearnt;
            return result.cause == ownercopy::Cause::none ? Ended::copied : Ended::failed;
        }
        if (haltedOrTraced(pid)) return Ended::halted;
        std::uint64_t now = progress.load();
        if (now != seen) {
            seen = now;
            last = nowMs();
        } else if (nowMs() - last >= static_cast<long long>(deadlineSeconds) * 1000) {
            return Ended::stalled;
        }
    }
}

// Whether root alone may change what the descriptor names.
bool rootsAlone(int fd, bool regular) noexcept {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           (regular ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode));
}

} // namespace

unsigned deadline() noexcept {
    UniqueFd dir(::open(kSettingDir, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || !rootsAlone(dir.get(), false)) return kDefaultDeadline;
    UniqueFd file(::openat(dir.get(), kDeadlineSetting, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    char text[32];
    ssize_t n = file && rootsAlone(file.get(), true) ? ::read(file.get(), text, sizeof text - 1) : -1;
    if (n <= 0) return kDefaultDeadline;
    text[n] = '\0';
    StripTrailingWhiteSpace(text);
    unsigned long long seconds = 0;
    if (!parseDecimal(text, kMaxDeadline, &seconds) || seconds == 0) return kDefaultDeadline;
    return static_cast<unsigned>(seconds);
}

Outcome runCopy(int from, int to, const Owner &owner, unsigned deadlineSeconds) noexcept {
    Outcome outcome;
    Mapping arena(kArenaSize, MAP_PRIVATE | MAP_NORESERVE);
    Mapping shared(sizeof(std::atomic<std::uint64_t>), MAP_SHARED);
    Pipe go, report;
    if (!arena || !shared || !go.open() || !report.open()) {
        outcome.ended = Ended::notStarted;
        return outcome;
    }
    auto *progress = new (shared.at) std::atomic<std::uint64_t>(0);
    const int keep[kKept] = {from, to, report.write.get(), go.read.get()};
    sigset_t all, hostMask;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &hostMask);
    pid_t pid = ::fork();
    if (pid == 0) runCopier(keep, owner, arena.at, progress);
    ::pthread_sigmask(SIG_SETMASK, &hostMask, nullptr);
    if (pid < 0) {
        outcome.ended = Ended::notStarted;
        return outcome;
    }
    // The go pipe's reading end stays open here: a copier that is gone
    // already must not turn the byte below into a SIGPIPE for the host.
    report.write.reset();
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!writeAll(go.write.get(), "g", 1)) {
        kill(pidfd, pid);
        (void)reap(pidfd, pid);
        outcome.ended = Ended::notStarted;
        return outcome;
    }
    outcome.ended = watch(report.read.get(), pidfd, pid, *progress, deadlineSeconds, outcome.result);
    // Whatever it still is (it has nothing left to do once it reported, and
    // one stopped after its report would hold the wait below), it ends now;
    // without a pidfd only one given up on, which has not ended.
    if (pidfd || outcome.ended == Ended::stalled || outcome.ended == Ended::halted) kill(pidfd, pid);
    outcome.signal = reap(pidfd, pid);
    if (outcome.ended == Ended::failed && outcome.result.cause == ownercopy::Cause::noRights)
        outcome.ended = Ended::notStarted;
    return outcome;
}

} // namespace copier
