#include "run.hpp"

#include <gtest/gtest.h>

#include <exception>

#ifndef _WIN32
// Where the C++ runtime ends the run itself (an exception it had no memory
// to make), the run ends as every failure does: status 1 and its message,
// which, with no log open, goes to standard error; not an abort (134).
TEST(RunDeathTest, TerminateEndsWithStatusOne) {
    EXPECT_EXIT(
        {
            std::set_terminate(end_without_exception);
            std::terminate();
        },
        testing::ExitedWithCode(1), "Internal error. Stop");
}
#endif
