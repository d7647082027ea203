#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/fatal.hpp"
#include "base/thread.hpp"

namespace mirelon_dalnik::runtime {
namespace {

// Waits are generous: they only bound a hang, they never measure speed.
constexpr auto PATIENCE = std::chrono::seconds(120);

bool on_worker() { return worker_executor().target<asio::thread_pool::executor_type>()->running_in_this_thread(); }

std::size_t worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

// A count that tests wait on.
class Counter {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  bool wait_for(std::size_t target) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, PATIENCE, [&] { return count_ >= target; });
  }
  std::size_t value() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// Collects standard error through a pipe while it lives, so that text written by tasks can be
// awaited.
class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    reader_ = spawn_thread([this, in = fds[0]] {
      char buffer[256];
      for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;) {
        {
          std::lock_guard lock(mutex_);
          text_.append(buffer, static_cast<std::size_t>(n));
        }
        changed_.notify_all();
      }
      close(in);
    });
  }
  ~StderrPipe() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    reader_.join();
  }
  bool wait_for_text(const std::string& wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, PATIENCE, [&] { return text_.find(wanted) != std::string::npos; });
  }

 private:
  int saved_ = -1;
  Thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

// Task bodies below are lambdas without captures: a coroutine keeps its parameters, but a
// capture lives in the closure, which is gone by the time the task runs. State sits in shared
// records so that a late job cannot outlive it even when a test fails.

TEST(Runtime, TasksRunOnWorkersAndThroughDelays) {
  struct State {
    Counter done;
    std::atomic<bool> before_on_worker = false, after_on_worker = false;
  };
  auto state = std::make_shared<State>();
  spawn_task([](std::shared_ptr<State> state) -> Task<void> {
    state->before_on_worker = on_worker();
    co_await delay(std::chrono::milliseconds(1));
    state->after_on_worker = on_worker();
    state->done.add();
  }(state));
  ASSERT_TRUE(state->done.wait_for(1));
  EXPECT_TRUE(state->before_on_worker);
  EXPECT_TRUE(state->after_on_worker);
}

TEST(Runtime, RunBlockingRunsOffTheWorkersAndGivesTheResult) {
  struct State {
    Counter done;
    std::atomic<bool> job_on_worker = true, resumed_on_worker = false;
    std::unique_ptr<std::string> result;
  };
  auto state = std::make_shared<State>();
  spawn_task([](std::shared_ptr<State> state) -> Task<void> {
    state->result = co_await run_blocking([&] {
      state->job_on_worker = on_worker();
      return std::make_unique<std::string>("placed");
    });
    state->resumed_on_worker = on_worker();
    state->done.add();
  }(state));
  ASSERT_TRUE(state->done.wait_for(1));
  EXPECT_FALSE(state->job_on_worker);
  EXPECT_TRUE(state->resumed_on_worker);
  ASSERT_TRUE(state->result);
  EXPECT_EQ(*state->result, "placed");
}

TEST(Runtime, RunBlockingRethrowsTheJobsExceptionInTheTask) {
  struct State {
    Counter done;
    std::string value_job, void_job;
    std::atomic<bool> resumed_on_worker = false;
  };
  auto state = std::make_shared<State>();
  spawn_task([](std::shared_ptr<State> state) -> Task<void> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("clipboard busy"); });
    } catch (const std::runtime_error& error) {
      state->value_job = error.what();
    }
    try {
      co_await run_blocking([] { throw std::logic_error("no keyboard"); });
    } catch (const std::logic_error& error) {
      state->void_job = error.what();
      state->resumed_on_worker = on_worker();
    }
    state->done.add();
  }(state));
  ASSERT_TRUE(state->done.wait_for(1));
  EXPECT_EQ(state->value_job, "clipboard busy");
  EXPECT_EQ(state->void_job, "no keyboard");
  EXPECT_TRUE(state->resumed_on_worker);
}

// Every task waits in run_blocking for a gate that opens only once all of them have started. With
// four times as many tasks as workers, that can only happen if a waiting task leaves its worker
// free, and if the blocking pool runs all the jobs at once.
TEST(Runtime, WaitingTasksHoldNoWorker) {
  struct State {
    std::size_t tasks = 4 * worker_count();
    Counter started, finished;
    std::atomic<std::size_t> gate_opened = 0;
  };
  auto state = std::make_shared<State>();
  for (std::size_t i = 0; i < state->tasks; ++i) {
    spawn_task([](std::shared_ptr<State> state) -> Task<void> {
      state->started.add();
      bool opened = co_await run_blocking([&] { return state->started.wait_for(state->tasks); });
      if (opened) ++state->gate_opened;
      co_await delay(std::chrono::milliseconds(1));
      state->finished.add();
    }(state));
  }
  ASSERT_TRUE(state->finished.wait_for(state->tasks))
      << state->finished.value() << " of " << state->tasks << " tasks finished";
  EXPECT_EQ(state->gate_opened, state->tasks);
}

// Tasks sleeping in delay for an hour leave the workers to others. The sleeping pool threads are
// never joined; the test process ends with them.
TEST(Runtime, DelayHoldsNoWorker) {
  struct State {
    Counter started, probe;
  };
  auto state = std::make_shared<State>();
  const std::size_t sleepers = 4 * worker_count();
  for (std::size_t i = 0; i < sleepers; ++i) {
    spawn_task([](std::shared_ptr<State> state) -> Task<void> {
      state->started.add();
      co_await delay(std::chrono::hours(1));
    }(state));
  }
  ASSERT_TRUE(state->started.wait_for(sleepers)) << state->started.value() << " of " << sleepers << " started";
  spawn_task([](std::shared_ptr<State> state) -> Task<void> {
    state->probe.add();
    co_return;
  }(state));
  EXPECT_TRUE(state->probe.wait_for(1));
}

TEST(Runtime, AFailedTaskEndsAloneAndTheRuntimeGoesOn) {
  struct State {
    Counter done;
    std::atomic<bool> went_past = false;
  };
  auto state = std::make_shared<State>();
  StderrPipe stderr_text;
  const std::size_t failures = 2 * worker_count();
  for (std::size_t i = 0; i < failures; ++i) {
    spawn_task([](std::shared_ptr<State> state) -> Task<void> {
      co_await delay(std::chrono::milliseconds(1));
      fatal("expectation", "cause");
      state->went_past = true;
    }(state));
  }
  spawn_task([]() -> Task<void> {
    co_await run_blocking([] {});
    throw std::runtime_error("boom");
  }());
  EXPECT_TRUE(stderr_text.wait_for_text("expectation: cause\n"));
  EXPECT_TRUE(stderr_text.wait_for_text("task failed: boom\n"));

  for (std::size_t i = 0; i < failures; ++i) {
    spawn_task([](std::shared_ptr<State> state) -> Task<void> {
      co_await delay(std::chrono::milliseconds(1));
      state->done.add();
    }(state));
  }
  EXPECT_TRUE(state->done.wait_for(failures));
  EXPECT_FALSE(state->went_past);
}

}  // namespace
}  // namespace mirelon_dalnik::runtime
