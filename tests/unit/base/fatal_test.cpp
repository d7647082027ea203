/*
 * Checks that fatal writes "expectation: cause" to stderr. Off the UI thread it throws FatalStop;
 * on a thread marked by mark_ui_thread it ends the process with FATAL_EXIT_CODE. fatal_exit ends
 * the process from any thread. The death tests use gtest's threadsafe style, which re-runs the
 * test binary for the child process.
 */
#include "base/fatal.hpp"

#include <gtest/gtest.h>

namespace mirelon_dalnik {
namespace {

TEST(Fatal, OffTheUiThreadWritesTheTextAndStopsTheThread) {
  testing::internal::CaptureStderr();
  EXPECT_THROW(fatal("expectation", "cause"), FatalStop);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "expectation: cause\n");
}

// mark_ui_thread runs inside the child, so the parent process running the other tests stays
// unmarked.
TEST(FatalDeathTest, OnTheUiThreadEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        mark_ui_thread();
        fatal("expectation", "cause");
      },
      testing::ExitedWithCode(FATAL_EXIT_CODE), "^expectation: cause\n$");
}

TEST(FatalDeathTest, FatalExitEndsTheProcessFromAnyThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal_exit("the generated context failed"), testing::ExitedWithCode(FATAL_EXIT_CODE),
              "^the generated context failed\n$");
}

}  // namespace
}  // namespace mirelon_dalnik
