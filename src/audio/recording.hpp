#pragma once
// The take in progress, held in AppState.recording while the hotkey is down, and the two
// operations that begin and end it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/samples.hpp"
#include "base/slow_build.hpp"
#include "base/thread.hpp"

namespace mirelon_dalnik::shell {
class AppHandle;
}

namespace mirelon_dalnik::audio {

inline constexpr std::chrono::seconds MIC_READY_TIMEOUT{3 * base::SLOW_BUILD_FACTOR};
inline constexpr std::string_view MIC_START_TIMEOUT = "The mic took too long to start.";

struct Recording {
  Thread capture_thread;
  StopFlag stop;
  SampleBuffer samples;
  SampleRateCell sample_rate;
  Instant started;
  CaptureOutcomeCell outcome;
};

// What a stopped recording gives: mono 16-bit samples at the device's rate.
struct Take {
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = 0;
  // Set when the capture could not be ended cleanly: the HUD text; such a take is not sent.
  std::optional<std::string> error = std::nullopt;
  // Memory for the request body, already mapped in (see CaptureOutcome).
  std::string body_space = {};
};

// Starts the capture thread and waits up to MIC_READY_TIMEOUT for its report; the error is the
// HUD text. A thread that reports late ends by itself as soon as its stream has started.
// `on_stream_failure` hears, on the capture thread, of a stream that fails while the take runs.
std::expected<Recording, std::string> start_recording(
    const shell::AppHandle& app, std::function<void(const std::string& text)> on_stream_failure = nullptr);

// Stops and joins the capture thread and moves the samples out.
Take stop_recording(Recording recording);

}  // namespace mirelon_dalnik::audio
