#pragma once
// OS threads with a chosen stack size. A fatal stop inside ends only that thread.
#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace mirelon_dalnik {

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // detaches a thread that was not joined

  bool joinable() const { return started_; }
  // Waits for the thread; true when its body ran to the end without a fatal stop.
  bool join();

 private:
  friend std::expected<Thread, std::string> try_spawn_thread(std::function<void()>, std::size_t);
  pthread_t handle_{};
  bool started_ = false;
  std::shared_ptr<bool> completed_;
};

// Starts `body` on a new thread; gives the system's error text when it cannot be started.
// stack_size 0 keeps the system default.
std::expected<Thread, std::string> try_spawn_thread(std::function<void()> body, std::size_t stack_size = 0);

// As try_spawn_thread, but a start failure is fatal.
Thread spawn_thread(std::function<void()> body, std::size_t stack_size = 0);

}  // namespace mirelon_dalnik
