#include "audio/recording.hpp"

#include <utility>

#include "audio/capture_thread.hpp"

namespace mirelon_dalnik::audio {

std::expected<Recording, std::string> start_recording(const shell::AppHandle& app,
                                                      std::function<void(const std::string& text)> on_stream_failure) {
  StopFlag stop = new_stop_flag();
  SampleBuffer samples = new_sample_buffer();
  SampleRateCell sample_rate = new_sample_rate_cell();
  CaptureOutcomeCell outcome = new_capture_outcome();
  auto [sender, receiver] = make_ready_channel();

  // The closure is never copied; the shared record only makes it copyable for std::function.
  auto args = std::make_shared<CaptureThreadArgs>(
      CaptureThreadArgs{std::move(sender), app, sample_rate, samples, stop, outcome, std::move(on_stream_failure)});
  Thread thread = spawn_thread([args] { run_capture_thread(std::move(*args)); });
  const Instant deadline = std::chrono::steady_clock::now() + MIC_READY_TIMEOUT;
  args.reset();

  std::optional<ReadyReport> report = receiver.receive_until(deadline);
  if (report && *report) {
    const Instant started = std::chrono::steady_clock::now();
    return Recording{std::move(thread),      std::move(stop), std::move(samples),
                     std::move(sample_rate), started,         std::move(outcome)};
  }
  // The thread runs on by itself (its handle is dropped unjoined); the channel closed as the
  // wait gave up, so its success report fails and it stops at once.
  if (report) return std::unexpected(std::move(report->error()));
  return std::unexpected(std::string(MIC_START_TIMEOUT));
}

Take stop_recording(Recording recording) {
  recording.stop->set();
  (void)recording.capture_thread.join();  // an abnormal end leaves the samples collected so far
  Take take;
  take.samples = std::exchange(*recording.samples->lock_checked("sample buffer"), {});
  take.sample_rate = *recording.sample_rate->lock_checked("sample rate");
  auto outcome = recording.outcome->lock_checked("capture outcome");
  take.error = std::move(outcome->fault);
  take.body_space = std::move(outcome->body_space);
  return take;
}

}  // namespace mirelon_dalnik::audio
