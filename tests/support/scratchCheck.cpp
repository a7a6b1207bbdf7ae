// scratchCheck.cpp: a test program that cannot make scratch directories
// says so once, with the directory and the reason, and runs no test, in
// place of every test failing alike.
#include <gtest/gtest.h>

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

// gtest_main runs the environment before the first test; a fatal failure
// in it runs none.
[[maybe_unused]] const ::testing::Environment *const kRegistered =
    ::testing::AddGlobalTestEnvironment(new ScratchDirectoriesCanBeMade);

} // namespace
