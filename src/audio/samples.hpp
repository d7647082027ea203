#pragma once
// The handles that one recording in progress shares between the hotkey handler, its capture
// thread and the audio callbacks; each mutable part sits behind its own lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"

namespace mirelon_dalnik::audio {

using Instant = std::chrono::steady_clock::time_point;

// Mono signed 16-bit samples at the device's own rate, in arrival order; only the audio
// callbacks append to it.
using SampleBuffer = std::shared_ptr<Guarded<std::vector<std::int16_t>>>;
// The device's sample rate in Hz; 0 until the capture thread has read the device format.
using SampleRateCell = std::shared_ptr<Guarded<std::uint32_t>>;

// Ends a capture thread. The thread sleeps on it, so a stop wakes it at once.
class StopSignal {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // Returns once set (true) or when the deadline has passed (false).
  bool wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};
using StopFlag = std::shared_ptr<StopSignal>;

// What the capture thread leaves for the release besides the samples; written before it ends.
struct CaptureOutcome {
  // Why the take could not be ended cleanly, as a user text; none after a clean stop.
  std::optional<std::string> fault;
  // Memory for the upload, taken from the system and touched while the take ran, so that the
  // release path writes the request body without faulting its pages in; the whole take fits.
  std::string body_space;
};
using CaptureOutcomeCell = std::shared_ptr<Guarded<CaptureOutcome>>;

inline SampleBuffer new_sample_buffer() { return std::make_shared<Guarded<std::vector<std::int16_t>>>(); }
inline SampleRateCell new_sample_rate_cell() { return std::make_shared<Guarded<std::uint32_t>>(0u); }
inline StopFlag new_stop_flag() { return std::make_shared<StopSignal>(); }
inline CaptureOutcomeCell new_capture_outcome() { return std::make_shared<Guarded<CaptureOutcome>>(); }

}  // namespace mirelon_dalnik::audio
