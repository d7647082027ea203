#pragma once
// The capture thread of one recording: opens the default microphone, stores its sample rate,
// runs an input stream into the recording's SampleBuffer, reports success or a user text once
// on the ReadyChannel, and stops on the StopFlag or after MAX_RECORDING.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "audio/callbacks.hpp"
#include "audio/ready_channel.hpp"
#include "audio/samples.hpp"
#include "platform/audio_capture.hpp"
#include "shell/shell.hpp"

namespace mirelon_dalnik::audio {

inline constexpr std::string_view NO_MICROPHONE = "No microphone found.";
inline constexpr std::string_view MIC_NOT_AVAILABLE = "Mic is not available: ";
inline constexpr std::string_view MIC_IN_USE = "Mic is in use by another app. (";
inline constexpr std::string_view MIC_IN_USE_END = ")";
inline constexpr std::string_view UNSUPPORTED_SAMPLE_FORMAT = "Unsupported sample format: ";
inline constexpr std::string_view MIC_START_FAILED = "Could not start the mic: ";
// A stream that fails while the take runs; the samples before it stay in the take.
inline constexpr std::string_view MIC_STOPPED = "The mic stopped: ";
// A stream whose stop the service did not confirm: the take may lack its end.
inline constexpr std::string_view TAKE_NOT_SENT = "The take was not sent: ";
inline constexpr std::string_view MAXED_EVENT = "dalnik://maxed";
inline constexpr std::chrono::seconds MAX_RECORDING{60};
// Room reserved for the samples: the cap, and the buffers that arrive while the stream closes.
inline constexpr std::chrono::seconds SAMPLE_RESERVE = MAX_RECORDING + std::chrono::seconds(1);

// The form around the WAV take in the upload is smaller than this.
inline constexpr std::size_t UPLOAD_FRAMING_RESERVE = 1024;

// Told on the capture thread, with the user text, when the running stream fails.
using StreamFailureHook = std::function<void(const std::string& text)>;

// What the press path moves into the capture thread.
struct CaptureThreadArgs {
  ReadySender ready;
  shell::AppHandle app;
  SampleRateCell sample_rate;
  SampleBuffer samples;
  StopFlag stop;
  CaptureOutcomeCell outcome = new_capture_outcome();
  StreamFailureHook on_stream_failure = nullptr;
};

// The clock and the wait of the running stream (until the stop is set or the deadline passes);
// tests give their own.
struct CaptureClock {
  MonotonicNow now = steady_now;
  std::function<void(const StopSignal&, Instant deadline)> wait;
};
CaptureClock system_capture_clock();

// The thread's body, on the process-wide capture service and the system clock.
void run_capture_thread(CaptureThreadArgs args);
void run_capture_thread(CaptureThreadArgs args, platform::CaptureService& service, const CaptureClock& clock);

// The process-wide capture service, chosen once by main before any recording starts; tests set
// the fake. Its absence when a recording starts is fatal.
void set_capture_service(std::shared_ptr<platform::CaptureService> service);
std::shared_ptr<platform::CaptureService> capture_service();

}  // namespace mirelon_dalnik::audio
