#pragma once
// The handles that one recording in progress shares between the hotkey handler, its capture
// thread and the audio callbacks; each mutable part sits behind its own lock.
#include <algorithm>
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

// Memory for the upload body of one take: reserved for the longest take at once (address space
// only), its pages touched a little ahead of the samples as they arrive. The release then writes
// the body without faulting pages in, and a short take costs little. Only the audio callback
// follows the take; the capture thread takes the memory once the stream is closed.
class BodyRoom {
 public:
  // `fixed`: the body's bytes besides the samples; `ahead`: bytes touched beyond the samples.
  BodyRoom(std::size_t capacity, std::size_t fixed, std::size_t ahead)
      : capacity_(capacity), fixed_(fixed), ahead_(ahead) {
    space_.reserve(capacity);
    follow(0);
  }
  // Room for a take of `samples` 16-bit samples, and `ahead` more.
  void follow(std::size_t samples) {
    constexpr std::size_t PAGE = 4096;
    const std::size_t wanted = std::min(capacity_, fixed_ + 2 * samples + ahead_);
    if (wanted <= touched_) return;
    // Within the reserved capacity: nothing is moved, only the new pages are written once.
    space_.resize_and_overwrite(capacity_, [&](char* at, std::size_t) {
      for (std::size_t i = touched_; i < wanted; i += PAGE) at[i] = 0;
      return std::size_t{0};
    });
    touched_ = wanted;
  }
  std::size_t touched() const { return touched_; }
  // The memory, empty, with its capacity.
  std::string take() { return std::move(space_); }

 private:
  std::string space_;
  std::size_t capacity_;
  std::size_t fixed_;
  std::size_t ahead_;
  std::size_t touched_ = 0;
};

// What the capture thread leaves for the release besides the samples; written before it ends.
struct CaptureOutcome {
  // Why the take could not be ended cleanly, as a user text; none after a clean stop.
  std::optional<std::string> fault;
  // Memory for the upload, touched as the take ran (BodyRoom); the whole take fits.
  std::string body_space;
};
using CaptureOutcomeCell = std::shared_ptr<Guarded<CaptureOutcome>>;

inline SampleBuffer new_sample_buffer() { return std::make_shared<Guarded<std::vector<std::int16_t>>>(); }
inline SampleRateCell new_sample_rate_cell() { return std::make_shared<Guarded<std::uint32_t>>(0u); }
inline StopFlag new_stop_flag() { return std::make_shared<StopSignal>(); }
inline CaptureOutcomeCell new_capture_outcome() { return std::make_shared<Guarded<CaptureOutcome>>(); }

}  // namespace mirelon_dalnik::audio
