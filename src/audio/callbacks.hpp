#pragma once
// The audio callbacks: each captured buffer is mixed down to mono 16-bit samples, appended to
// the recording's SampleBuffer and, at most every LEVEL_EMIT_INTERVAL, its loudness goes to the
// pages as LEVEL_EVENT. They run on the capture service's callback thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "audio/samples.hpp"
#include "shell/shell.hpp"

namespace mirelon_dalnik::audio {

inline constexpr std::string_view LEVEL_EVENT = "dalnik://level";
inline constexpr std::chrono::milliseconds LEVEL_EMIT_INTERVAL{66};
inline constexpr std::string_view STREAM_ERROR_LINE = "[audio] stream error: ";

// The monotonic clock; tests give their own.
using MonotonicNow = std::function<Instant()>;
inline Instant steady_now() { return std::chrono::steady_clock::now(); }

// What the data callback of one stream owns.
struct CaptureCallbackState {
  shell::AppHandle app;
  Instant last_level_emit;
  SampleBuffer samples;
  std::size_t channels = 1;  // 1 to 65,535
  MonotonicNow now = steady_now;
  // Level events go out only while it is set; none: always. A capture thread sets it once the
  // press path has taken the recording, so a start that came too late shows nothing.
  std::shared_ptr<const std::atomic<bool>> live = nullptr;
  // Follows the samples; none: no upload memory is prepared.
  std::shared_ptr<BodyRoom> room = nullptr;
};

void on_input_int16(std::span<const std::int16_t> buffer, CaptureCallbackState& state);
void on_input_float32(std::span<const float> buffer, CaptureCallbackState& state);
void on_stream_error(const std::string& text);

// LEVEL_EVENT with the level as the shortest decimal that reads back as the same float.
shell::Result emit_level(const shell::AppHandle& app, float level);
// That JSON number: "0.1", "0.0", "1.0"; null when not finite.
std::string level_json(float level);

}  // namespace mirelon_dalnik::audio
