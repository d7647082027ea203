#pragma once
// Waiting in tests for what another process or thread brings about in its own time: the
// condition is polled every 20 ms until it holds or the limit passes.
#include <chrono>
#include <thread>

namespace mirelon_dalnik::test {

// True once `done` holds; false when the limit passed first.
template <typename Condition>
bool wait_until(Condition done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace mirelon_dalnik::test
