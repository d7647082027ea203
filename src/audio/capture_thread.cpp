/*
 * Runs one recording on its own thread: open the default device, read its mix format, store the
 * sample rate and reserve room for the whole take, open and start a stream, report readiness, then
 * wait for the stop or the cap. Each failure before readiness goes to the ReadyChannel as a user
 * text; a stream failure afterwards sets the stop and reaches the failure hook. The process-wide
 * service pointer is guarded by a mutex.
 */
#include "audio/capture_thread.hpp"

#include <mutex>
#include <utility>

#include "audio/wav.hpp"
#include "base/fatal.hpp"

namespace mirelon_dalnik::audio {
namespace {

std::string mic_in_use(std::string_view text) {
  std::string report(MIC_IN_USE);
  report += text;
  report += MIC_IN_USE_END;
  return report;
}

std::string with_prefix(std::string_view prefix, std::string_view text) {
  std::string report(prefix);
  report += text;
  return report;
}

std::mutex service_mutex;
std::shared_ptr<platform::CaptureService> process_service;

}  // namespace

CaptureClock system_capture_clock() {
  // The wait's result is dropped: the loop itself checks the stop and the clock again after each
  // wake.
  return {steady_now, [](const StopSignal& stop, Instant deadline) { (void)stop.wait_until(deadline); }};
}

void set_capture_service(std::shared_ptr<platform::CaptureService> service) {
  std::lock_guard lock(service_mutex);
  process_service = std::move(service);
}

std::shared_ptr<platform::CaptureService> capture_service() {
  std::lock_guard lock(service_mutex);
  return process_service;
}

void run_capture_thread(CaptureThreadArgs args) {
  auto service = capture_service();
  if (!service) fatal("capture service", "none was chosen before the recording started");
  run_capture_thread(std::move(args), *service, system_capture_clock());
}

void run_capture_thread(CaptureThreadArgs args, platform::CaptureService& service, const CaptureClock& clock) {
  // A failure report that nobody waits for any more is dropped.
  auto report = [&](ReadyReport result) { (void)args.ready.send(std::move(result)); };

  std::unique_ptr<platform::CaptureDevice> device = service.open_default_capture_device();
  if (!device) return report(std::unexpected(std::string(NO_MICROPHONE)));

  auto format = service.capture_mix_format(*device);
  // The callbacks divide by the channel count: a format without channels is one that cannot
  // be described.
  if (format && format->channels == 0) format = std::unexpected(std::string(platform::STREAM_TYPE_NOT_SUPPORTED));
  if (!format) return report(std::unexpected(with_prefix(MIC_NOT_AVAILABLE, format.error())));

  *args.sample_rate->lock_checked("sample rate") = format->sample_rate;
  // The whole take fits from the start: no callback reallocates while it holds the buffer.
  args.samples->lock_checked("sample buffer")->reserve(std::size_t{format->sample_rate} * SAMPLE_RESERVE.count());

  auto live = std::make_shared<std::atomic<bool>>(false);
  const std::size_t rate = format->sample_rate;
  auto room = std::make_shared<BodyRoom>(UPLOAD_FRAMING_RESERVE + wav_size(rate * SAMPLE_RESERVE.count()),
                                         UPLOAD_FRAMING_RESERVE + wav_size(0), 2 * (rate / 4));
  // The callback gets its own copy of this state and keeps its level clock in it; live and room
  // are shared pointers, so setting live below reaches the callback.
  CaptureCallbackState state{args.app, clock.now(), args.samples, format->channels, clock.now, live, room};
  // A failing stream wakes the thread through the stop; its text waits here for the thread.
  auto failure = std::make_shared<Guarded<std::optional<std::string>>>();
  // Setting the stop ends the wait in the loop below, which then reads the stored text.
  auto on_error = [failure, stop = args.stop](const std::string& text) {
    on_stream_error(text);
    *failure->lock_checked("stream failure") = text;
    stop->set();
  };
  std::expected<std::unique_ptr<platform::CaptureStream>, std::string> stream;
  if (format->kind == platform::SampleKind::F32) {
    stream = service.open_capture_stream(
        *device, format->channels, format->sample_rate, format->kind,
        platform::Float32Callback([state](std::span<const float> buffer) mutable { on_input_float32(buffer, state); }),
        on_error);
  } else if (format->kind == platform::SampleKind::I16) {
    stream = service.open_capture_stream(*device, format->channels, format->sample_rate, format->kind,
                                         platform::Int16Callback([state](std::span<const std::int16_t> buffer) mutable {
                                           on_input_int16(buffer, state);
                                         }),
                                         on_error);
  } else {
    stream = std::unexpected(with_prefix(UNSUPPORTED_SAMPLE_FORMAT, platform::sample_kind_name(format->kind)));
  }
  // The text from any branch above is shown inside the MIC_IN_USE wrapper.
  if (!stream) return report(std::unexpected(mic_in_use(stream.error())));

  if (auto started = service.start_capture_stream(**stream); !started) {
    report(std::unexpected(with_prefix(MIC_START_FAILED, started.error())));
    (void)service.close_capture_stream(std::move(*stream));
    return;
  }

  // The press path gave up waiting: nobody holds this take, so it ends before anything shows.
  if (!args.ready.send({})) {
    (void)service.close_capture_stream(std::move(*stream));
    return;
  }
  // Set only after the press path has taken the recording, so level events start no earlier.
  live->store(true, std::memory_order_release);
  const Instant t0 = clock.now();
  for (;;) {
    if (args.stop->is_set()) break;
    // Exactly MAX_RECORDING is not yet over the cap.
    if (clock.now() - t0 > MAX_RECORDING) {
      (void)args.app.emit(MAXED_EVENT);
      break;
    }
    // The deadline is 1 ns past the cap, so a wait that runs out finds the elapsed time strictly
    // over MAX_RECORDING: at t0 + 60 s it is not yet over, at t0 + 60 s + 1 ns it is.
    clock.wait(*args.stop, t0 + MAX_RECORDING + std::chrono::nanoseconds(1));
  }
  // A stream failure set the stop, so the loop ended without MAXED_EVENT; its text is taken out
  // here and handed to the hook once.
  std::optional<std::string> failed = std::move(*failure->lock_checked("stream failure"));
  if (failed && args.on_stream_failure) args.on_stream_failure(with_prefix(MIC_STOPPED, *failed));
  auto closed = service.close_capture_stream(std::move(*stream));
  // No callback runs any more: the room is the release's.
  auto outcome = args.outcome->lock_checked("capture outcome");
  // The upload room goes to the outcome only when the close succeeded; otherwise the outcome
  // carries the TAKE_NOT_SENT text.
  if (closed) outcome->body_space = room->take();
  if (!closed) outcome->fault = with_prefix(TAKE_NOT_SENT, closed.error());
}

}  // namespace mirelon_dalnik::audio
