/*
 * Runs a caller's function on an OS thread with an optional stack size and reports whether it
 * finished. try_spawn_thread gives thread_main a heap Start record holding the body and a
 * completion flag. thread_main owns and frees that record, runs the body, and sets the flag only
 * when the body returns normally. It prints any other exception to stderr and ends the thread
 * quietly on FatalStop. The Thread handle shares the flag so join can read it after pthread_join.
 * A handle that is destroyed or overwritten while still started detaches its thread.
 */
#include "base/thread.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "base/fatal.hpp"

namespace mirelon_dalnik {
namespace {
struct Start {
  std::function<void()> body;
  // Shared with the Thread handle so the flag outlives both sides; the thread writes it before
  // exiting, and join reads it only after pthread_join returns.
  std::shared_ptr<bool> completed;
};

void* thread_main(void* raw) {
  // Takes ownership of the record allocated in try_spawn_thread, so it is freed on every exit
  // path, including the catch branches.
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  try {
    start->body();
    *start->completed = true;
  } catch (const FatalStop&) {
    // The text is written; only this thread ends.
  } catch (const std::exception& error) {
    std::fprintf(stderr, "thread failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "thread failed\n");
  }
  return nullptr;
}
}  // namespace

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)), completed_(std::move(other.completed_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread this object held is detached before the other one is taken over; otherwise it
    // would be left neither joined nor detached.
    if (started_) pthread_detach(handle_);
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
    completed_ = std::move(other.completed_);
  }
  return *this;
}

Thread::~Thread() {
  if (started_) pthread_detach(handle_);
}

bool Thread::join() {
  if (!started_) return false;
  pthread_join(handle_, nullptr);
  // Cleared after joining so a second join returns false and the destructor does not detach a
  // thread that was already joined.
  started_ = false;
  return *completed_;
}

std::expected<Thread, std::string> try_spawn_thread(std::function<void()> body, std::size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(std::string(std::strerror(rc)));
    }
  }
  Thread thread;
  thread.completed_ = std::make_shared<bool>(false);
  // On the heap because the record must outlive this call; the new thread frees it, or the failure
  // branch below does when creation fails.
  auto* start = new Start{std::move(body), thread.completed_};
  int rc = pthread_create(&thread.handle_, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return std::unexpected(std::string(std::strerror(rc)));
  }
  thread.started_ = true;
  return thread;
}

Thread spawn_thread(std::function<void()> body, std::size_t stack_size) {
  auto thread = try_spawn_thread(std::move(body), stack_size);
  if (!thread) fatal("failed to spawn thread", thread.error());
  return std::move(*thread);
}

}  // namespace mirelon_dalnik
