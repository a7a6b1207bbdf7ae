// forkedChild.h: running part of a test in a forked child: as another user,
// in a private mount namespace or a scratch root, or where a call may block.
#pragma once

#include <grp.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "cimapi.h"

namespace wbemtest {

// The exit status of a child that could not be prepared.
inline constexpr int kSkipExit = 77;

// Makes the calling (forked) process nobody, with nobody's group and no
// supplementary groups, for good.
inline bool dropToNobody() {
    constexpr uid_t kNobodyId = 65534;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobodyId, kNobodyId, kNobodyId) == 0 &&
           ::setresuid(kNobodyId, kNobodyId, kNobodyId) == 0;
}

// Moves the calling (forked) process into a mount namespace of its own whose
// mounts never propagate back to the machine's.
inline bool privateMountNamespace() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Runs `body` in a forked child once `prepare` has set it up (false: this
// machine cannot, and the test is skipped with `why`). The child's failures
// print there and fail the test here through its exit status; an alarm
// bounds it, so a call that blocks fails the test instead of hanging it.
inline void inForkedChild(const std::function<bool()> &prepare, const std::function<void()> &body,
                          const char *why) {
    std::fflush(stdout);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        if (!prepare()) ::_exit(kSkipExit);
        cim_captureStart();
        body();
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipExit) GTEST_SKIP() << why;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

} // namespace wbemtest
