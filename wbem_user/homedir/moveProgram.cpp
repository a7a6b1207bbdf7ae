// moveProgram.cpp: the move program run below a helper process. The helper
// is the host's child, the move program the helper's: the helper takes the
// default signal dispositions in itself, waits for the program and writes
// its status to a pipe, so that neither an ignored SIGCHLD nor a host's
// handler that reaps children can take the status away.
#include "moveProgram.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "resources.h"

namespace move {
namespace {

constexpr const char kMoveProgram[] = "/usr/bin/mv";
constexpr const char kMoveName[] = "mv";
// No target directory: a directory that appears at the target between the
// existence check and the move is never moved into.
constexpr const char kNoTargetDirectory[] = "-T";
// End of options: a path beginning with '-' stays a path.
constexpr const char kEndOfOptions[] = "--";

// What the helper writes back: how the program ended, and its wait status.
struct Report {
    Ended ended;
    int status;
};

bool writeReport(int fd, const Report &report) noexcept {
    const char *at = reinterpret_cast<const char *>(&report);
    std::size_t left = sizeof report;
    while (left > 0) {
        ssize_t n = ::write(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readReport(int fd, Report &report) noexcept {
    char *at = reinterpret_cast<char *>(&report);
    std::size_t left = sizeof report;
    while (left > 0) {
        ssize_t n = ::read(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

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

// In the helper: none of the host's handlers may run there, and SIGCHLD
// must reach the helper's own wait; then the signals the host's thread
// had blocked are blocked again, as the move program would have inherited.
void takeDefaultDispositions(const sigset_t &hostMask) noexcept {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now;
        if (::sigaction(sig, nullptr, &now) != 0) continue;
        bool handled = (now.sa_flags & SA_SIGINFO) || (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
        if (sig == SIGCHLD || handled) (void)::sigaction(sig, &byDefault, nullptr);
    }
    (void)::sigprocmask(SIG_SETMASK, &hostMask, nullptr);
}

// Makes the helper `as` for good: groups, then group, then user, and then
// no capability left, permitted or effective (a host whose secure bits keep
// them across the change of user would otherwise keep root's powers).
bool becomeUser(const RunAs &as) noexcept {
    if (as.uid == 0 || ::setgroups(as.groupCount, as.groups) != 0 || ::setresgid(as.gid, as.gid, as.gid) != 0 ||
        ::setresuid(as.uid, as.uid, as.uid) != 0)
        return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, caps) != 0) return false;
    for (const auto &set : caps)
        if (set.effective != 0 || set.permitted != 0) return false;
    return true;
}

// The helper's whole life. It starts once the host has taken hold of it
// (a byte on the go pipe), so that it cannot end and be reaped by the host
// before then; without the byte the host is gone and nothing is moved. It
// runs only system calls: it is a copy of a process whose other threads
// may hold locks.
[[noreturn]] void runHelper(const Pipe &go, const Pipe &report, const sigset_t &hostMask, const char *from,
                            const char *to, const int (&dirs)[2], const RunAs *as) noexcept {
    takeDefaultDispositions(hostMask);
    char byte;
    ssize_t got;
    while ((got = ::read(go.read.get(), &byte, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) ::_exit(1);
    // The program reaches the two directories through /proc/self/fd, so
    // these two descriptors, and only these, outlive its exec: none of the
    // host's own, close-on-exec or not, ever reaches the program.
    Report outcome{Ended::exited, 0};
    bool closed = ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
    for (int dir : dirs) closed = closed && ::fcntl(dir, F_SETFD, 0) == 0;
    bool ready = closed && (!as || becomeUser(*as));
    pid_t child = ready ? ::vfork() : -1;
    if (child == 0) {
        ::execl(kMoveProgram, kMoveName, kNoTargetDirectory, kEndOfOptions, from, to, static_cast<char *>(nullptr));
        ::_exit(-1);
    }
    if (child < 0) {
        outcome.ended = Ended::notStarted;
    } else {
        pid_t waited;
        do {
            waited = ::waitpid(child, &outcome.status, 0);
        } while (waited < 0 && errno == EINTR);
        if (waited < 0) outcome.ended = Ended::notLearnt;
    }
    ::_exit(writeReport(report.write.get(), outcome) ? 0 : 1);
}

// Waits for the helper's report, or for its end without one; through its
// pidfd the end is seen whether or not the pipe's other ends were closed.
bool awaitReport(int fd, const UniqueFd &pidfd, Report &report) noexcept {
    if (!pidfd) return readReport(fd, report);
    struct pollfd waits[2] = {{fd, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    for (;;) {
        int n = ::poll(waits, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (waits[0].revents) return readReport(fd, report);
        // Ended: whatever it wrote is in the pipe by now.
        struct pollfd left{fd, POLLIN, 0};
        return ::poll(&left, 1, 0) == 1 && readReport(fd, report);
    }
}

// Collects the helper unless the host already has. Through its pidfd no
// other process of the same number can be collected instead.
void reapHelper(const UniqueFd &pidfd, pid_t pid) noexcept {
    siginfo_t info;
    if (pidfd) {
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED) < 0 &&
               errno == EINTR) {
        }
        return;
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

Outcome runMove(const char *from, const char *to, int fromDir, int toDir, const RunAs *as) noexcept {
    Pipe go, report;
    if (!go.open() || !report.open()) return {Ended::notStarted, 0};
    const int dirs[2] = {fromDir, toDir};
    // Until the helper has taken the default dispositions, no signal may
    // run one of the host's handlers in it.
    sigset_t all, hostMask;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &hostMask);
    pid_t pid = ::fork();
    if (pid == 0) runHelper(go, report, hostMask, from, to, dirs, as);
    ::pthread_sigmask(SIG_SETMASK, &hostMask, nullptr);
    if (pid < 0) return {Ended::notStarted, 0};
    // The go pipe's reading end stays open here: a helper that is gone
    // already must not turn the byte below into a SIGPIPE for the host.
    report.write.reset();
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ssize_t released;
    while ((released = ::write(go.write.get(), "g", 1)) < 0 && errno == EINTR) {
    }
    if (released != 1) {
        // Not started: it is still waiting for the byte.
        if (!pidfd || ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) ::kill(pid, SIGKILL);
        reapHelper(pidfd, pid);
        return {Ended::notStarted, 0};
    }
    Report got{};
    bool learnt = awaitReport(report.read.get(), pidfd, got);
    reapHelper(pidfd, pid);
    if (!learnt) return {Ended::notLearnt, 0};
    return {got.ended, got.status};
}

} // namespace move
