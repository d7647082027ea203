/*
 * Checks that a lock from lock_checked, when destroyed by an exception unwinding through its
 * holder, poisons the Guarded for good. Every later lock_checked then prints the poison text with
 * the given name and throws FatalStop. A lock released normally leaves the value usable.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/thread.hpp"

namespace mirelon_dalnik {
namespace {

// The leading "counter" is the name passed to lock_checked.
constexpr const char* POISONED_TEXT = "counter: poisoned lock: another task failed inside\n";

TEST(Guarded, ChangesPersistAcrossLocks) {
  Guarded<std::string> value("a");
  *value.lock_checked() += "b";
  value.lock_checked()->push_back('c');
  EXPECT_EQ(*value.lock_checked(), "abc");
}

// The lock is still held when the exception leaves the try block, which is what poisons it.
TEST(Guarded, AHolderThatLeavesByAnExceptionPoisons) {
  Guarded<int> counter(0);
  try {
    auto lock = counter.lock_checked("counter");
    *lock = 1;
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  testing::internal::CaptureStderr();
  EXPECT_THROW(counter.lock_checked("counter"), FatalStop);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), POISONED_TEXT);
  // It stays poisoned.
  testing::internal::CaptureStderr();
  EXPECT_THROW(counter.lock_checked("counter"), FatalStop);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), POISONED_TEXT);
}

// Off the UI thread, fatal throws FatalStop, so the held lock is unwound and poisoned. stderr then
// carries fatal's line followed by the poison line from the main thread.
TEST(Guarded, AThreadStoppedWhileHoldingPoisonsForOthers) {
  Guarded<int> counter(0);
  testing::internal::CaptureStderr();
  auto thread = spawn_thread([&] {
    auto lock = counter.lock_checked("counter");
    *lock = 1;
    fatal("expectation", "cause");
  });
  EXPECT_FALSE(thread.join());
  EXPECT_THROW(counter.lock_checked("counter"), FatalStop);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("expectation: cause\n") + POISONED_TEXT);
}

// The inner block releases the lock before the throw, so the unwinding never passes a live lock.
TEST(Guarded, ANormalReleaseDoesNotPoison) {
  Guarded<int> counter(0);
  try {
    { *counter.lock_checked() = 1; }
    throw std::runtime_error("after the lock was released");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(*counter.lock_checked(), 1);
}

}  // namespace
}  // namespace mirelon_dalnik
