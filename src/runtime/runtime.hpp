#pragma once
// The async runtime: a fixed worker pool that runs tasks (C++20 coroutines on standalone Asio),
// an elastic pool for blocking jobs, and timers. Tasks are fire-and-forget: their handles are
// dropped, and none is ever cancelled.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>

namespace mirelon_dalnik::runtime {

template <class T = void>
using Task = asio::awaitable<T>;

// Executor of the worker pool (started on first use, lives until the process ends).
asio::any_io_executor worker_executor();

// Runs `task` on the worker pool; returns at once. A fatal stop inside ends only that task; any
// other exception ends it too, with "task failed: " and its text on standard error.
// A task made by calling a lambda must not use the lambda's captures (the closure is gone when the
// task runs): pass what it needs as the lambda's parameters, which the task keeps.
void spawn_task(Task<void> task);

// Runs `job` on the blocking pool; returns at once. The blocking pool grows while every thread of
// it is busy and shrinks when threads idle, so a blocking job never waits behind another and never
// occupies a worker. Throws std::runtime_error only when no pool thread exists or can be started.
void post_blocking(std::function<void()> job);

// run_blocking: runs `job` on the blocking pool and resumes the awaiting task on a worker with its
// result; an exception of the job is rethrown in the task.

namespace detail {
Task<void> run_blocking_void(std::function<void()> job);
}

template <class F, class R = std::invoke_result_t<F&>>
Task<R> run_blocking(F job) {
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking_void(std::move(job));
  } else {
    std::optional<R> result;
    co_await detail::run_blocking_void([&] { result.emplace(job()); });
    co_return std::move(*result);
  }
}

// Suspends the awaiting task for `duration` without holding a worker.
Task<void> delay(std::chrono::steady_clock::duration duration);

// Blocks the calling thread (for the blocking pool and OS threads, never a worker).
void sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace mirelon_dalnik::runtime
