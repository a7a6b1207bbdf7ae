// testProgram.cpp: what every test program sets up before its first test.
// Its standard output is line-buffered: a forked child that leaves (under
// ThreadSanitizer even by _exit, as the provider's move helper does) writes
// out a copy of whatever its parent had buffered, so a figure printed
// before a fork would show twice. And a program that cannot make scratch
// directories says so once, with the directory and the reason, and runs no
// test, in place of every test failing alike.
#include <gtest/gtest.h>

#include <stdio.h>

#include <stdexcept>

#include "testSupport.h"

namespace {

class ScratchDirectoriesCanBeMade : public ::testing::Environment {
public:
    void SetUp() override {
        try {
            wbemtest::ScratchDir probe;
        } catch (const std::runtime_error &e) {
            FAIL() << e.what();
        }
    }
};

// Before main, so before anything is written; gtest_main runs the
// environment before the first test, and a fatal failure in it skips them.
[[maybe_unused]] const bool kLineBuffered = ::setvbuf(stdout, nullptr, _IOLBF, 0) == 0;
[[maybe_unused]] const ::testing::Environment *const kRegistered =
    ::testing::AddGlobalTestEnvironment(new ScratchDirectoriesCanBeMade);

} // namespace
