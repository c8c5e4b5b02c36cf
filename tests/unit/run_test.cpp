#include "run.hpp"

#include <gtest/gtest.h>

#include <exception>

#ifndef _WIN32
// Links the run, and with it its own ending, into this program.
extern int (*const linked_run)(char*);
int (*const linked_run)(char*) = &run;

// Where the C++ runtime ends the run itself (an exception it had no memory
// to make), the run ends as every failure does: status 1 and its message,
// which, with no log open, goes to standard error; not an abort (134).
TEST(RunDeathTest, TerminateEndsWithStatusOne) {
    EXPECT_EXIT(std::terminate(), testing::ExitedWithCode(1), "Internal error. Stop");
}
#endif
