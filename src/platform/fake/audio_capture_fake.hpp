#pragma once
// Scripted capture service for tests: the device's format and a failure at each step are set
// up front, the device can answer late, and the test feeds the running stream's buffers itself
// (on the feeding thread, one call at a time, as a callback thread would).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_capture.hpp"

namespace mirelon_dalnik::platform {

struct FakeCaptureScript {
  bool has_device = true;
  std::expected<CaptureFormat, std::string> format = CaptureFormat{2, 48000, SampleKind::I16};
  std::optional<std::string> open_error = std::nullopt;
  std::optional<std::string> start_error = std::nullopt;
  // close_capture_stream closes the stream but says the service did not confirm it.
  std::optional<std::string> close_error = std::nullopt;
  // open_default_capture_device waits for release_device(): a ready report that comes late.
  bool hold_device = false;
};

class FakeCaptureService : public CaptureService {
 public:
  explicit FakeCaptureService(FakeCaptureScript script = {});

  std::unique_ptr<CaptureDevice> open_default_capture_device() override;
  std::expected<CaptureFormat, std::string> capture_mix_format(CaptureDevice& device) override;
  std::expected<std::unique_ptr<CaptureStream>, std::string> open_capture_stream(CaptureDevice& device,
                                                                                 std::uint16_t channels,
                                                                                 std::uint32_t sample_rate,
                                                                                 SampleKind kind, DataCallback data,
                                                                                 ErrorCallback error) override;
  std::expected<void, std::string> start_capture_stream(CaptureStream& stream) override;
  std::expected<void, std::string> close_capture_stream(std::unique_ptr<CaptureStream> stream) override;

  // Test controls, callable from any thread.
  // Changes the script for the calls still to come.
  void set_script(FakeCaptureScript script);
  void release_device();
  // Hands one buffer to the running stream's data callback; false when no stream runs or the
  // stream has the other kind.
  bool feed_int16(std::span<const std::int16_t> buffer);
  bool feed_float32(std::span<const float> buffer);
  // The running stream fails with `text`: its error callback gets it and no buffer follows.
  bool fail_stream(const std::string& text);
  // Waits until a stream has started (true) or the time-out passes.
  bool wait_running(std::chrono::steady_clock::duration timeout);
  // Waits until `count` operations have been called.
  bool wait_calls(std::size_t count, std::chrono::steady_clock::duration timeout);
  // The operations called, in order: "open_default_capture_device", "capture_mix_format",
  // "open_capture_stream 2 48000 I16", "start_capture_stream", "close_capture_stream".
  std::vector<std::string> calls();
  // Runs inside close_capture_stream before the stream is closed.
  void on_close(std::function<void()> hook);
  // Runs inside start_capture_stream once the stream runs: buffers may come before it returns.
  void on_start(std::function<void()> hook);

 private:
  void record(std::string call);
  template <class Callback, class Sample>
  bool feed(std::span<const Sample> buffer);

  std::mutex mutex_;
  std::condition_variable changed_;
  FakeCaptureScript script_;
  bool device_released_ = false;
  std::vector<std::string> calls_;
  std::function<void()> close_hook_;
  std::function<void()> start_hook_;
  bool running_ = false;

  // Held through every callback, so that closing waits for one that runs.
  std::mutex delivery_;
  std::optional<DataCallback> data_;
  ErrorCallback error_;
};

}  // namespace mirelon_dalnik::platform
