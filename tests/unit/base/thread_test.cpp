/*
 * Checks that spawn_thread gives its body at least the requested stack and that join reports
 * whether the body returned normally rather than being stopped by fatal. Checks that
 * try_spawn_thread turns a refused stack size into the strerror text. The stack check reads the
 * thread's own attributes and then actually touches most of that stack.
 */
#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>

#include "base/fatal.hpp"

namespace mirelon_dalnik {
namespace {

// Sizes in these tests are powers-of-two mebibytes.
constexpr std::size_t MiB = 1024 * 1024;

// Fills `bytes` of this thread's stack and reads them back.
[[gnu::noinline]] bool use_stack(std::size_t bytes) {
  // alloca grows this frame, and noinline keeps that growth out of the caller. Through volatile,
  // the writes and reads cannot be optimised away. One byte per 4096-byte page is enough to touch
  // every page.
  auto* block = static_cast<volatile unsigned char*>(__builtin_alloca(bytes));
  for (std::size_t i = 0; i < bytes; i += 4096) block[i] = static_cast<unsigned char>(i >> 12);
  for (std::size_t i = 0; i < bytes; i += 4096)
    if (block[i] != static_cast<unsigned char>(i >> 12)) return false;
  return true;
}

// Uses the GNU pthread_getattr_np call and returns 0 if the attributes cannot be read, which then
// fails the GE check.
std::size_t own_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

struct StackCase {
  std::size_t stack;
  std::size_t used;
};

class ThreadStack : public testing::TestWithParam<StackCase> {};

// Each row uses three quarters of the requested stack, leaving room for the frames above
// use_stack.
TEST_P(ThreadStack, TheBodyHasTheRequestedStack) {
  auto [stack, used] = GetParam();
  std::size_t seen = 0;
  bool fits = false;
  auto thread = spawn_thread(
      [&] {
        seen = own_stack_size();
        fits = use_stack(used);
      },
      stack);
  ASSERT_TRUE(thread.join());
  // GE rather than EQ, since the system may round the stack size up.
  EXPECT_GE(seen, stack);
  EXPECT_TRUE(fits);
}

// 16 MiB is beyond the usual 8 MiB default, so that row shows the size is applied.
INSTANTIATE_TEST_SUITE_P(Sizes, ThreadStack,
                         testing::Values(StackCase{8 * MiB, 6 * MiB}, StackCase{16 * MiB, 12 * MiB}));

// Off the UI thread, fatal throws FatalStop, so the line after it never runs. join then returns
// false and leaves the thread no longer joinable.
TEST(Thread, JoinTellsWhetherTheBodyRanToTheEnd) {
  auto finished = spawn_thread([] {});
  EXPECT_TRUE(finished.join());

  testing::internal::CaptureStderr();
  bool after_fatal = false;
  auto stopped = spawn_thread([&] {
    fatal("expectation", "cause");
    after_fatal = true;
  });
  EXPECT_FALSE(stopped.join());
  EXPECT_FALSE(after_fatal);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "expectation: cause\n");
  EXPECT_FALSE(stopped.joinable());
}

// A one-byte stack is below the minimum, so thread creation fails with EINVAL, and that system
// text becomes the error.
TEST(Thread, AStackBelowTheSystemMinimumIsAnError) {
  auto thread = try_spawn_thread([] {}, 1);
  ASSERT_FALSE(thread.has_value());
  EXPECT_EQ(thread.error(), std::strerror(EINVAL));
}

}  // namespace
}  // namespace mirelon_dalnik
