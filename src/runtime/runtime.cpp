#include "runtime/runtime.hpp"

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/fatal.hpp"
#include "base/thread.hpp"

namespace mirelon_dalnik::runtime {
namespace {

using Job = std::function<void()>;

// A blocking-pool thread that has had nothing to do for this long ends.
constexpr auto IDLE_LIMIT = std::chrono::seconds(10);

void report_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const FatalStop&) {
    // fatal has written its line already.
  } catch (const std::exception& error) {
    std::fprintf(stderr, "task failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "task failed: unknown exception\n");
  }
}

// Threads are made whenever a job arrives and no thread is free for it, so a job never waits
// behind another; a thread idle for IDLE_LIMIT ends.
class BlockingPool {
 public:
  void post(Job job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ + starting_) {
      auto thread = try_spawn_thread([this] { serve(); });
      if (thread) {
        ++starting_;
        ++threads_;
      } else if (threads_ == 0) {
        // Nobody would ever run it.
        jobs_.pop_back();
        throw std::runtime_error("cannot start a blocking-pool thread: " + thread.error());
      }
      // Otherwise a busy thread takes the job when it is free.
    }
    lock.unlock();
    ready_.notify_one();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    --starting_;
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        bool woken =
            ready_.wait_until(lock, std::chrono::steady_clock::now() + IDLE_LIMIT, [this] { return !jobs_.empty(); });
        --idle_;
        if (!woken) {
          --threads_;
          return;
        }
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        report_failure(std::current_exception());
      }
      job = nullptr;  // the job's captures go before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;      // threads waiting for a job
  std::size_t starting_ = 0;  // threads made but not yet at their first look at the queue
  std::size_t threads_ = 0;
};

// Both pools are made on first use and never destroyed: tasks and jobs may still run while the
// process exits, and nothing joins them.
asio::thread_pool& worker_pool() {
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

BlockingPool& blocking_pool() {
  static auto* pool = new BlockingPool;
  return *pool;
}

}  // namespace

asio::any_io_executor worker_executor() { return worker_pool().get_executor(); }

void spawn_task(Task<void> task) {
  asio::co_spawn(worker_executor(), std::move(task), [](std::exception_ptr failure) {
    if (failure) report_failure(failure);
  });
}

void post_blocking(std::function<void()> job) { blocking_pool().post(std::move(job)); }

namespace detail {

Task<void> run_blocking_void(std::function<void()> job) {
  // The handler resumes the awaiting task; an exception_ptr it gets is rethrown there.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&job](auto handler) {
        auto executor = asio::get_associated_executor(handler, worker_executor());
        auto resume = [executor](auto handler, std::exception_ptr failure) {
          asio::post(executor, [handler = std::move(handler), failure = std::move(failure)]() mutable {
            std::move(handler)(std::move(failure));
          });
        };
        // The handler is move-only, so it travels in a shared cell that the job and the
        // start-failure path below can both reach; exactly one of them uses it.
        auto cell = std::make_shared<decltype(handler)>(std::move(handler));
        try {
          blocking_pool().post([job = std::move(job), cell, resume]() mutable {
            std::exception_ptr failure;
            try {
              job();
            } catch (...) {
              failure = std::current_exception();
            }
            // The job's captures go, and the job thread keeps no reference to the exception,
            // before the task resumes.
            job = nullptr;
            resume(std::move(*cell), std::move(failure));
          });
        } catch (...) {
          resume(std::move(*cell), std::current_exception());
        }
      },
      asio::use_awaitable);
}

}  // namespace detail

Task<void> delay(std::chrono::steady_clock::duration duration) {
  try {
    co_await run_blocking([duration] { sleep_for(duration); });
  } catch (...) {
    // The wait is over either way; a failed sleep job only makes it shorter.
  }
}

void sleep_for(std::chrono::steady_clock::duration duration) { std::this_thread::sleep_for(duration); }

}  // namespace mirelon_dalnik::runtime
