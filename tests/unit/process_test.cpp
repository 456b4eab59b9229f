#include "util/process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace hk::util {
namespace {

TEST(RunAndWait, ExitStatusOrStoppedAtTheLimit) {
    EXPECT_EQ(run_and_wait({"true"}, true, 10.0), 0);
    EXPECT_EQ(run_and_wait({"sh", "-c", "exit 3"}, true, 10.0), 3);
    EXPECT_EQ(run_and_wait({"no-such-program-here"}, true, 10.0), -1);

    // A program that hangs is killed at its limit, not waited for.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_and_wait({"sleep", "30"}, true, 0.2), kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace hk::util
