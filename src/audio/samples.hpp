#pragma once
// The handles that one recording in progress shares between the hotkey handler, its capture
// thread and the audio callbacks; each mutable part sits behind its own lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/guarded.hpp"

namespace mirelon_dalnik::audio {

using Instant = std::chrono::steady_clock::time_point;

// Mono signed 16-bit samples at the device's own rate, in arrival order; only the audio
// callbacks append to it.
using SampleBuffer = std::shared_ptr<Guarded<std::vector<std::int16_t>>>;
// The device's sample rate in Hz; 0 until the capture thread has read the device format.
using SampleRateCell = std::shared_ptr<Guarded<std::uint32_t>>;
// Set by the release path; the capture thread polls it.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline SampleBuffer new_sample_buffer() { return std::make_shared<Guarded<std::vector<std::int16_t>>>(); }
inline SampleRateCell new_sample_rate_cell() { return std::make_shared<Guarded<std::uint32_t>>(0u); }
inline StopFlag new_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace mirelon_dalnik::audio
