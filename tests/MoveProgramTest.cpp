// MoveProgramTest.cpp: the move program's runner under every way a host
// process may handle SIGCHLD (by default, ignored, without zombies, and with
// a handler that reaps every child it can), and with its helper gone before
// it is released.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "faultInject.h"
#include "forkedChild.h"
#include "moveProgram.h"
#include "testSupport.h"

namespace {

using wbemtest::ScratchDir;

bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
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

std::string fdPath(int fd, const char *name) { return "/proc/self/fd/" + std::to_string(fd) + "/" + name; }

TEST(MoveProgram, LearnsTheStatusHoweverTheHostHandlesChildren) {
    for (const HostCase &host : kHosts) {
        SCOPED_TRACE(host.name);
        ScratchDir scratch;
        ASSERT_EQ(::mkdir((scratch / "from").c_str(), 0755), 0);
        wbemtest::inForkedChild(
            [&] {
                struct sigaction sa {};
                sa.sa_handler = host.handler;
                sa.sa_flags = host.flags;
                return ::sigaction(SIGCHLD, &sa, nullptr) == 0;
            },
            [&] {
                int dir = ::open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                ASSERT_GE(dir, 0);
                move::Outcome moved = move::runMove(fdPath(dir, "from").c_str(), fdPath(dir, "to").c_str(), dir, dir);
                EXPECT_EQ(moved.ended, move::Ended::exited);
                EXPECT_EQ(moved.status, 0);
                EXPECT_TRUE(exists(scratch / "to") && !exists(scratch / "from"));
                move::Outcome failed = move::runMove(fdPath(dir, "from").c_str(), fdPath(dir, "x").c_str(), dir, dir);
                EXPECT_EQ(failed.ended, move::Ended::exited);
                EXPECT_TRUE(WIFEXITED(failed.status) && WEXITSTATUS(failed.status) != 0) << failed.status;
                // The descriptor is close-on-exec again, here, and the host's
                // disposition is as it was.
                EXPECT_EQ(::fcntl(dir, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
                struct sigaction now {};
                ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &now), 0);
                EXPECT_EQ(now.sa_handler, host.handler);
                EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, host.flags & SA_NOCLDWAIT);
                ::close(dir);
            },
            "SIGCHLD could not be set");
    }
}

// The host's descriptors that are not close-on-exec stay with the host: the
// program inherits only the two directories it names. Looked at just before
// the exec, in the process that makes it.
TEST(MoveProgram, TheProgramInheritsOnlyItsDirectories) {
    ScratchDir scratch;
    ASSERT_EQ(::mkdir((scratch / "from").c_str(), 0755), 0);
    int dir = ::open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int hosts = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(dir, 0);
    ASSERT_GE(hosts, 0);
    fault::armChange("execl", 1, [&] {
        if ((::fcntl(hosts, F_GETFD) & FD_CLOEXEC) == 0) ::mkdirat(dir, "host descriptor inherited", 0700);
        if ((::fcntl(dir, F_GETFD) & FD_CLOEXEC) != 0) ::mkdirat(dir, "directory not inherited", 0700);
    });
    move::Outcome moved = move::runMove(fdPath(dir, "from").c_str(), fdPath(dir, "to").c_str(), dir, dir);
    fault::disarm();
    EXPECT_EQ(moved.ended, move::Ended::exited);
    EXPECT_EQ(moved.status, 0);
    EXPECT_FALSE(exists(scratch / "host descriptor inherited"));
    EXPECT_FALSE(exists(scratch / "directory not inherited"));
    EXPECT_TRUE(exists(scratch / "to"));
    EXPECT_EQ(::fcntl(hosts, F_GETFD) & FD_CLOEXEC, 0); // the host's own are as they were
    ::close(hosts);
    ::close(dir);
}

// Kills this thread's children and waits until they have ended, leaving
// them to be collected by whoever would collect them.
void killChildren() {
    std::ifstream list("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    for (pid_t child; list >> child;) {
        ::kill(child, SIGKILL);
        siginfo_t info;
        while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
    }
}

// A helper that is gone before the host releases it (killed, say) leaves the
// host a failure to report, never a SIGPIPE.
TEST(MoveProgram, AHelperGoneBeforeItsReleaseCostsTheHostNothing) {
    ScratchDir scratch;
    ASSERT_EQ(::mkdir((scratch / "from").c_str(), 0755), 0);
    wbemtest::inForkedChild(
        [] { return ::signal(SIGPIPE, SIG_DFL) != SIG_ERR; },
        [&] {
            int dir = ::open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(dir, 0);
            fault::armChange("write", 1, killChildren); // the byte that releases the helper
            move::Outcome moved = move::runMove(fdPath(dir, "from").c_str(), fdPath(dir, "to").c_str(), dir, dir);
            bool fired = fault::fired();
            fault::disarm();
            EXPECT_TRUE(fired);
            EXPECT_EQ(moved.ended, move::Ended::notLearnt);
            EXPECT_TRUE(exists(scratch / "from") && !exists(scratch / "to"));
            ::close(dir);
        },
        "SIGPIPE could not be set");
}

} // namespace
