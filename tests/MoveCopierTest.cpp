// MoveCopierTest.cpp: the copier process on its own: its outcome learnt
// under every way a host may handle SIGCHLD, the host's terminal, streams,
// descriptors and environment out of its owner's reach (an attacker as the
// owner tries to trace, stop and read it while it waits at a chosen
// moment), and the root-only setting of its deadline.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "faultInject.h"
#include "forkedChild.h"
#include "moveCopier.h"
#include "resources.h"
#include "scratchRoot.h"
#include "testSupport.h"
#include "tree.h"

namespace {

using namespace wbemtest;

constexpr uid_t kOwner = 65534;

void inScratchRoot(const std::function<void()> &body) {
    ScratchDir mountPoint;
    inForkedChild([&] { return enterScratchRoot("", mountPoint.path()); }, body, "no private mount namespace");
}

// A source of the owner's with a file, and an empty copy directory of the
// owner's beside it, both open.
struct Dirs {
    UniqueFd from, to;
    explicit Dirs(const std::string &base) {
        ::mkdir((base + "/from").c_str(), 0755);
        writeFile(base + "/from/file", "data\n", 0644);
        ::mkdir((base + "/to").c_str(), 0700);
        for (const char *rel : {"/from", "/from/file", "/to"}) ::chown((base + rel).c_str(), kOwner, kOwner);
        from.reset(::open((base + "/from").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        to.reset(::open((base + "/to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
};

copier::Outcome copyAs(const Dirs &d, uid_t uid = kOwner) {
    const copier::Owner owner{uid, kOwner, nullptr, 0};
    return copier::runCopy(d.from.get(), d.to.get(), owner, 60);
}

void reapEverything(int) {
    int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

struct HostCase {
    const char *name;
    void (*handler)(int);
    int flags;
};
const HostCase kHosts[] = {
    {"default", SIG_DFL, 0},
    {"ignored", SIG_IGN, 0},
    {"no zombies", SIG_DFL, SA_NOCLDWAIT},
    {"reaping handler", reapEverything, SA_RESTART},
};

TEST(MoveCopier, LearnsTheOutcomeHoweverTheHostHandlesChildren) {
    for (const HostCase &host : kHosts) {
        SCOPED_TRACE(host.name);
        ScratchDir scratch;
        ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
        wbemtest::inForkedChild(
            [&] {
                struct sigaction sa {};
                sa.sa_handler = host.handler;
                sa.sa_flags = host.flags;
                return ::sigaction(SIGCHLD, &sa, nullptr) == 0;
            },
            [&] {
                Dirs d(scratch.path());
                copier::Outcome copied = copyAs(d);
                EXPECT_EQ(copied.ended, copier::Ended::copied);
                EXPECT_EQ(readFile(scratch / "to/file"), "data\n");
                // A copier killed is its own report, wherever the host's
                // handling leaves its status.
                ASSERT_EQ(::mkdir((scratch / "again").c_str(), 0755), 0);
                Dirs again(scratch / "again");
                fault::armChangeInChild("statx", 1, [] { ::kill(::getpid(), SIGKILL); });
                copier::Outcome killed = copyAs(again);
                fault::disarm();
                EXPECT_EQ(killed.ended, copier::Ended::notLearnt);
                if (host.handler == SIG_DFL && host.flags == 0) {
                    EXPECT_EQ(killed.signal, SIGKILL);
                }
                struct sigaction now {};
                ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &now), 0);
                EXPECT_EQ(now.sa_handler, host.handler);
            },
            "SIGCHLD could not be set");
    }
}

TEST(MoveCopier, ACopierThatCannotBeTheOwnersCopiesNothing) {
    ScratchDir scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    Dirs d(scratch.path());
    EXPECT_EQ(copyAs(d, 0).ended, copier::Ended::notStarted);
    EXPECT_EQ(detail::namesIn(scratch / "to"), std::vector<std::string>{});
}

// ---- out of the owner's reach ----------------------------------------------------------

// What the watcher found out about the copier while it waited.
struct Findings {
    int ttyNr = -1;         // its controlling terminal (0: none)
    int leadsSession = 0;   // it leads a session of its own
    int nullStreams = 0;    // how many of 0-2 lead to /dev/null
    int others = 0;         // descriptors beyond 0-6 other than the test's FIFOs
    int ptraceError = 0, killError = 0, environError = 0, ttyError = 0;
};

int fieldOfStat(pid_t pid, int field) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    std::string rest = stat.substr(at + 2);
    for (int i = 3; i < field; ++i) rest = rest.substr(rest.find(' ') + 1);
    return std::atoi(rest.c_str());
}

// In a root process: looks at the copier, then has the owner try it.
Findings lookAt(pid_t pid, const std::string &tty) {
    Findings f;
    f.ttyNr = fieldOfStat(pid, 7);
    f.leadsSession = fieldOfStat(pid, 6) == pid;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &name : detail::namesIn(fds)) {
        char link[256] = {};
        (void)!::readlink((fds + "/" + name).c_str(), link, sizeof link - 1);
        int fd = std::atoi(name.c_str());
        if (fd <= 2) f.nullStreams += std::strcmp(link, "/dev/null") == 0;
        else if (fd > 6 && std::strncmp(link, "/tmp/", 5) != 0) ++f.others;
    }
    int errors[4] = {};
    int channel[2];
    if (::pipe(channel) != 0) return f;
    pid_t owner = ::fork();
    if (owner == 0) {
        if (!dropToNobody()) ::_exit(1);
        errors[0] = ::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0 ? 0 : errno;
        errors[1] = ::kill(pid, SIGSTOP) == 0 ? 0 : errno;
        errors[2] = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY) >= 0 ? 0 : errno;
        int t = ::open(tty.c_str(), O_RDWR | O_NOCTTY);
        char c = 'x';
        errors[3] = t >= 0 && ::ioctl(t, TIOCSTI, &c) == 0 ? 0 : errno;
        (void)!::write(channel[1], errors, sizeof errors);
        ::_exit(0);
    }
    ::close(channel[1]);
    (void)!::read(channel[0], errors, sizeof errors);
    ::close(channel[0]);
    ::waitpid(owner, nullptr, 0);
    f.ptraceError = errors[0];
    f.killError = errors[1];
    f.environError = errors[2];
    f.ttyError = errors[3];
    return f;
}

// The copier, forked by a host whose controlling terminal is a pseudo-
// terminal the test owns and on whose standard streams it sits, waits at
// its second look at an object until a watcher has looked at it: the owner
// can neither trace it nor stop it, read its environment or reach the
// terminal, and it holds none of the host's streams or descriptors.
TEST(MoveCopier, TheCopierIsOutOfItsOwnersReach) {
    inScratchRoot([] {
        ASSERT_EQ(::mkdir("/dev/pts", 0755), 0);
        ASSERT_EQ(::mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620"), 0);
        ASSERT_EQ(::symlink("pts/ptmx", "/dev/ptmx"), 0);
        int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const std::string tty = ::ptsname(master);
        ASSERT_GE(::setsid(), 0);
        int slave = ::open(tty.c_str(), O_RDWR);
        ASSERT_GE(slave, 0);
        ASSERT_EQ(::ioctl(slave, TIOCSCTTY, 0), 0);
        ::dup2(slave, 0);
        int hostFile = ::open("/etc/passwd", O_RDONLY); // a descriptor of the host's, not close-on-exec
        ASSERT_GE(hostFile, 0);
        ASSERT_EQ(::mkfifo("/tmp/ready", 0666), 0);
        ASSERT_EQ(::mkfifo("/tmp/done", 0666), 0);
        ::chmod("/tmp/ready", 0666);
        ::chmod("/tmp/done", 0666);
        ::mkdir("/w", 0755);
        Dirs d("/w");
        int results[2];
        ASSERT_EQ(::pipe(results), 0);
        pid_t watcher = ::fork();
        if (watcher == 0) {
            pid_t pid = 0;
            int ready = ::open("/tmp/ready", O_RDONLY);
            (void)!::read(ready, &pid, sizeof pid);
            Findings f = lookAt(pid, tty);
            (void)!::write(results[1], &f, sizeof f);
            int done = ::open("/tmp/done", O_WRONLY);
            (void)!::write(done, "x", 1);
            ::_exit(0);
        }
        fault::armChangeInChild("statx", 2, [] {
            pid_t self = ::getpid();
            int ready = ::open("/tmp/ready", O_WRONLY);
            (void)!::write(ready, &self, sizeof self);
            ::close(ready);
            char byte;
            int done = ::open("/tmp/done", O_RDONLY);
            (void)!::read(done, &byte, 1);
            ::close(done);
        });
        copier::Outcome copied = copyAs(d);
        fault::disarm();
        Findings f;
        ASSERT_EQ(::read(results[0], &f, sizeof f), static_cast<ssize_t>(sizeof f));
        ::waitpid(watcher, nullptr, 0);
        EXPECT_EQ(copied.ended, copier::Ended::copied);
        EXPECT_EQ(f.ttyNr, 0);
        EXPECT_EQ(f.leadsSession, 1);
        EXPECT_EQ(f.nullStreams, 3);
        EXPECT_EQ(f.others, 0);
        EXPECT_EQ(f.ptraceError, EPERM);
        EXPECT_EQ(f.killError, EPERM);
        EXPECT_EQ(f.environError, EACCES);
        EXPECT_NE(f.ttyError, 0);
        ::close(hostFile);
    });
}

// ---- the deadline's setting -------------------------------------------------------------

struct SettingCase {
    const char *what;
    const char *text; // null: no file
    mode_t mode;
    uid_t owner;
    mode_t dirMode;
    unsigned expected;
};
const SettingCase kSettings[] = {
    {"none", nullptr, 0644, 0, 0755, copier::kDefaultDeadline},
    {"root's", "5\n", 0644, 0, 0755, 5},
    {"a user's", "5\n", 0644, kOwner, 0755, copier::kDefaultDeadline},
    {"group-writable", "5\n", 0664, 0, 0755, copier::kDefaultDeadline},
    {"in a directory others may write", "5\n", 0644, 0, 0777, copier::kDefaultDeadline},
    {"zero", "0\n", 0644, 0, 0755, copier::kDefaultDeadline},
    {"too long", "86401\n", 0644, 0, 0755, copier::kDefaultDeadline},
    {"not a number", "5s\n", 0644, 0, 0755, copier::kDefaultDeadline},
};

TEST(MoveCopier, TheDeadlineIsTakenOnlyFromRootsSetting) {
    inScratchRoot([] {
        for (const SettingCase &c : kSettings) {
            SCOPED_TRACE(c.what);
            ScratchDir::removeTree("/etc/cimom");
            ASSERT_EQ(::mkdir("/etc/cimom", c.dirMode), 0);
            ::chmod("/etc/cimom", c.dirMode);
            if (c.text) {
                writeFile("/etc/cimom/move-deadline", c.text, c.mode);
                ::chmod("/etc/cimom/move-deadline", c.mode);
                ::chown("/etc/cimom/move-deadline", c.owner, c.owner);
            }
            EXPECT_EQ(copier::deadline(), c.expected);
        }
        ScratchDir::removeTree("/etc/cimom");
        ::mkdir("/etc/cimom", 0755);
        ::symlink("/tmp/elsewhere", "/etc/cimom/move-deadline");
        writeFile("/tmp/elsewhere", "5\n", 0644);
        EXPECT_EQ(copier::deadline(), copier::kDefaultDeadline);
    });
}

} // namespace
