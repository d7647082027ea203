#pragma once
// A clock for the HUD's timers that moves only when a test says so: timers started while it is
// set fire, in the order they are due, inside advance_to.
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "app/hud.hpp"

namespace mirelon_dalnik::testing {

class FakeTimerClock {
 public:
  FakeTimerClock() {
    app::set_timer_clock([this](std::chrono::nanoseconds duration, std::function<void()> fire) {
      std::lock_guard lock(mutex_);
      timers_.push_back({now_ + duration, std::move(fire)});
    });
  }
  ~FakeTimerClock() { app::set_timer_clock(nullptr); }
  FakeTimerClock(const FakeTimerClock&) = delete;
  FakeTimerClock& operator=(const FakeTimerClock&) = delete;

  // Time since the clock was made; fires every timer due by `time`.
  void advance_to(std::chrono::nanoseconds time) {
    std::vector<Timer> due;
    {
      std::lock_guard lock(mutex_);
      now_ = time;
      auto split = std::stable_partition(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.due > time; });
      due.assign(std::make_move_iterator(split), std::make_move_iterator(timers_.end()));
      timers_.erase(split, timers_.end());
    }
    std::stable_sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.due < b.due; });
    for (auto& timer : due) timer.fire();
  }

  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return timers_.size();
  }

 private:
  struct Timer {
    std::chrono::nanoseconds due;
    std::function<void()> fire;
  };
  std::mutex mutex_;
  std::chrono::nanoseconds now_{0};
  std::vector<Timer> timers_;
};

}  // namespace mirelon_dalnik::testing
