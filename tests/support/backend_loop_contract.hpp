#pragma once
// What every shell backend's UI loop keeps, written once. A backend's test instantiates the suite
// with a type that makes its backend and runs a nested loop the way its platform's dialogs and
// menus do:
//
//   struct GtkLoop {
//     static std::unique_ptr<Backend> make_backend();
//     static void run_nested_loop();
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, BackendLoopContract, GtkLoop);
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.hpp"

namespace mirelon_dalnik::shell {

template <typename Platform>
class BackendLoopContract : public ::testing::Test {
 protected:
  static constexpr int TIMED_OUT = -100;

  // Runs the loop; one still running after the limit is ended with TIMED_OUT, so that a lost job
  // fails its case instead of hanging the whole program.
  int run_guarded(std::function<void()> started) {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread guard([&] {
      std::unique_lock lock(mutex);
      if (!ended.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) backend->quit(TIMED_OUT);
    });
    const int code = backend->run(std::move(started));
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_one();
    guard.join();
    return code;
  }

  std::unique_ptr<Backend> backend = Platform::make_backend();
};

TYPED_TEST_SUITE_P(BackendLoopContract);

TYPED_TEST_P(BackendLoopContract, PostedJobsRunInPostingOrderFromEveryThread) {
  constexpr int THREADS = 4, JOBS = 5000;
  auto& backend = this->backend;
  std::vector<std::vector<int>> seen(THREADS);
  int ran = 0;
  auto post_from = [&](int t, int first) {
    for (int i = first; i < first + JOBS; ++i)
      backend->post([&, t, i] {
        seen[t].push_back(i);
        if (++ran == 2 * THREADS * JOBS) backend->quit(5);
      });
  };
  std::vector<std::thread> while_busy, while_running;
  const int code = this->run_guarded([&] {
    // Posted while the UI thread is busy, so that every job waits in the queue at once...
    for (int t = 0; t < THREADS; ++t) while_busy.emplace_back(post_from, t, 0);
    for (auto& p : while_busy) p.join();
    // ...and then while the loop runs them.
    for (int t = 0; t < THREADS; ++t) while_running.emplace_back(post_from, t, JOBS);
  });
  for (auto& p : while_running) p.join();
  EXPECT_EQ(code, 5);
  std::vector<int> expected(2 * JOBS);
  std::iota(expected.begin(), expected.end(), 0);
  for (auto& s : seen) EXPECT_EQ(s, expected);
}

TYPED_TEST_P(BackendLoopContract, LaterJobsWaitForEarlierOnesEvenThroughNestedLoops) {
  auto& backend = this->backend;
  std::string order;
  backend->post([&] {
    order += "a";
    backend->post([&] { order += "c"; });
    // A nested loop (a message box's, a menu's) must not let the queued job overtake this one.
    TypeParam::run_nested_loop();
    order += "A";
  });
  backend->post([&] { order += "b"; });
  backend->post([&] { backend->post([&] { backend->quit(0); }); });
  EXPECT_EQ(this->run_guarded([] {}), 0);
  EXPECT_EQ(order, "aAbc");
}

TYPED_TEST_P(BackendLoopContract, QuitEndsTheLoopWithItsCodeFromAnyThread) {
  auto& backend = this->backend;
  std::thread other;
  EXPECT_EQ(backend->run([&] { other = std::thread([&] { backend->quit(7); }); }), 7);
  other.join();
  backend->quit(3);  // before the loop runs: kept for it
  EXPECT_EQ(backend->run([] {}), 3);
}

TYPED_TEST_P(BackendLoopContract, StartedRunsBeforeJobsPostedEarlier) {
  auto& backend = this->backend;
  std::string order;
  backend->post([&] {
    order += "job";
    backend->quit(0);
  });
  backend->run([&] { order += "started,"; });
  EXPECT_EQ(order, "started,job");
}

REGISTER_TYPED_TEST_SUITE_P(BackendLoopContract, PostedJobsRunInPostingOrderFromEveryThread,
                            LaterJobsWaitForEarlierOnesEvenThroughNestedLoops, QuitEndsTheLoopWithItsCodeFromAnyThread,
                            StartedRunsBeforeJobsPostedEarlier);

}  // namespace mirelon_dalnik::shell
