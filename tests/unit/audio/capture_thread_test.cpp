/*
 * Tests run_capture_thread on the test thread against FakeCaptureService, whose script chooses
 * where opening, starting or closing fails, and a CaptureClock whose wait advances fake time. The
 * fixture wires a ready channel, the sample-rate cell, the sample buffer, the stop flag and the
 * outcome cell into the thread's arguments and then runs the thread body to its end. Tests then
 * check the single ready report, the stored rate, the fake's call log, the number of waits, the
 * maxed events and the recorded fault. Failures are reported before any wait. A successful start
 * reports success first and then waits until the stop, the cap or a dropped receiver ends the
 * take.
 */
#include "audio/capture_thread.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event_log.hpp"
#include "platform/fake/audio_capture_fake.hpp"

namespace mirelon_dalnik::audio {
namespace {

using namespace std::chrono_literals;
using platform::CaptureFormat;
using platform::FakeCaptureScript;
using platform::FakeCaptureService;
using platform::SampleKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the capture thread's body on the test thread, with a clock that moves only in its waits.
class CaptureThread : public ::testing::Test {
 protected:
  CaptureThread() { log.listen(std::string(MAXED_EVENT)); }

  // Each wait (a wake-up without the stop, unless the step sets it) advances the clock by the
  // next step, and once they are used up to the wait's deadline.
  struct Step {
    // How far the fake clock moves during this wait.
    std::chrono::nanoseconds advance;
    bool stop = false;
  };

  void run(FakeCaptureService& service, std::vector<Step> steps = {}) {
    auto [sender, receiver_end] = make_ready_channel();
    // The receiver is kept in an optional so that each run gets a fresh channel and report() can
    // read it afterwards.
    receiver.emplace(std::move(receiver_end));
    CaptureClock clock;
    clock.now = [this] { return now; };
    const Instant started = now;
    // Steps and the start time are copied in. Each wait checks that it got the same stop signal
    // and the deadline MAX_RECORDING + 1ns after the start, so a take at exactly the cap is not
    // yet over it.
    clock.wait = [this, steps, started](const StopSignal& signal, Instant deadline) {
      EXPECT_EQ(&signal, stop.get());
      // The only deadline of a running take is its cap: nothing polls.
      EXPECT_EQ(deadline, started + MAX_RECORDING + 1ns);
      // Once the scripted steps run out, the default step jumps straight to the deadline, so the
      // take ends at the cap instead of waiting forever.
      const Step step = waits < steps.size() ? steps[waits] : Step{deadline - now};
      ++waits;
      now += step.advance;
      // The stop is set after time moves, which models a stop arriving during the wait.
      if (step.stop) stop->set();
    };
    // This call returns only when the take is over; everything checked afterwards is what it left
    // in the cells, the log and the fake.
    run_capture_thread({std::move(sender), log.app(), rate, samples, stop, outcome}, service, clock);
  }

  // The one report, taken at once.
  std::optional<ReadyReport> report() { return receiver->receive_until(std::chrono::steady_clock::now()); }
  std::uint32_t stored_rate() { return *rate->lock_checked(); }
  std::size_t maxed() { return log.payloads(std::string(MAXED_EVENT)).size(); }

  testing::EventLog log;
  SampleRateCell rate = new_sample_rate_cell();
  SampleBuffer samples = new_sample_buffer();
  StopFlag stop = new_stop_flag();
  CaptureOutcomeCell outcome = new_capture_outcome();
  std::optional<ReadyReceiver> receiver;
  Instant now = Instant{} + 1h;
  std::size_t waits = 0;
};

struct FailureCase {
  std::string name;
  FakeCaptureScript script;
  std::string report;
  std::uint32_t rate;
  std::vector<std::string> calls;
};

class CaptureFailures : public CaptureThread, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CaptureFailures, ReportOneTextAndStoreTheRateOnlyOnceTheFormatIsKnown) {
  FakeCaptureService service(GetParam().script);
  run(service);
  auto got = report();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), GetParam().report);
  EXPECT_EQ(stored_rate(), GetParam().rate);
  EXPECT_EQ(service.calls(), GetParam().calls);
  // No failure path reaches a wait or sends a maxed event.
  EXPECT_EQ(waits, 0u);
  EXPECT_EQ(maxed(), 0u);
}

const std::string OPEN = "open_default_capture_device";
const std::string FORMAT = "capture_mix_format";

// Device and format failures leave the rate at 0. Unsupported U8 and I32 formats still store 44100
// and 96000, because the rate is stored once the format is read. The default script's format
// appears in the call log as 2 48000 I16. A refused start still closes the stream.
INSTANTIATE_TEST_SUITE_P(
    Paths, CaptureFailures,
    ::testing::Values(
        FailureCase{"NoDevice", {.has_device = false}, "No microphone found.", 0, {OPEN}},
        FailureCase{"FormatUnreadable",
                    {.format = std::unexpected(std::string(platform::DEVICE_NOT_AVAILABLE))},
                    "Mic is not available: The requested device is no longer available. For example, it has been "
                    "unplugged.",
                    0,
                    {OPEN, FORMAT}},
        FailureCase{"NoChannels",
                    {.format = CaptureFormat{0, 48000, SampleKind::I16}},
                    "Mic is not available: The requested stream type is not supported by the device.",
                    0,
                    {OPEN, FORMAT}},
        FailureCase{"EightBit",
                    {.format = CaptureFormat{1, 44100, SampleKind::U8}},
                    "Mic is in use by another app. (Unsupported sample format: U8)",
                    44100,
                    {OPEN, FORMAT}},
        FailureCase{"ThirtyTwoBitInteger",
                    {.format = CaptureFormat{2, 96000, SampleKind::I32}},
                    "Mic is in use by another app. (Unsupported sample format: I32)",
                    96000,
                    {OPEN, FORMAT}},
        FailureCase{"StreamRefused",
                    {.open_error = std::string(platform::STREAM_CONFIG_NOT_SUPPORTED)},
                    "Mic is in use by another app. (The requested stream configuration is not supported by the "
                    "device.)",
                    48000,
                    {OPEN, FORMAT, "open_capture_stream 2 48000 I16"}},
        FailureCase{"StartRefused",
                    {.format = CaptureFormat{1, 16000, SampleKind::F32},
                     .start_error = std::string(platform::STREAM_DEVICE_GONE)},
                    "Could not start the mic: the device associated with the stream is no longer available",
                    16000,
                    {OPEN, FORMAT, "open_capture_stream 1 16000 F32", "start_capture_stream", "close_capture_stream"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(CaptureThread, AStartFailureIsReportedBeforeTheStreamIsClosed) {
  FakeCaptureService service({.start_error = platform::backend_specific_error("boom")});
  bool reported_first = false;
  // The close hook runs at close time and records whether the failure report was already waiting
  // then.
  service.on_close([&] { reported_first = report().has_value(); });
  run(service);
  EXPECT_TRUE(reported_first);
}

TEST_F(CaptureThread, AStopFlagSetBeforeTheLoopEndsAfterTheSuccessReport) {
  FakeCaptureService service;
  // A stop that is already set still lets the success report and the default rate of 48000 go out.
  // Then the take ends with no wait and closes the stream.
  stop->set();
  run(service);
  auto got = report();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->has_value());
  EXPECT_EQ(stored_rate(), 48000u);
  EXPECT_EQ(waits, 0u);
  EXPECT_EQ(maxed(), 0u);
  EXPECT_EQ(service.calls().back(), "close_capture_stream");
}

TEST_F(CaptureThread, AWakeWithoutTheStopWaitsOnAndTheStopEndsTheTake) {
  FakeCaptureService service;
  // The first wait moves 25 ms without a stop, so the thread waits again. The second wait sets the
  // stop.
  run(service, {{25ms}, {25ms, true}});
  EXPECT_EQ(waits, 2u);
  EXPECT_EQ(maxed(), 0u);
  EXPECT_EQ(service.calls().back(), "close_capture_stream");
}

TEST_F(CaptureThread, ExactlySixtySecondsIsNotOverTheCap) {
  FakeCaptureService service;
  // After 60 s the take sits exactly at the cap and waits again. The extra 1 ns crosses it, one
  // maxed event goes out with payload "null", and no fault is recorded.
  run(service, {{60s}, {1ns}});
  EXPECT_EQ(outcome->lock_checked()->fault, std::nullopt);
  EXPECT_EQ(waits, 2u);
  EXPECT_EQ(maxed(), 1u);
  EXPECT_THAT(log.payloads(std::string(MAXED_EVENT)), ElementsAre("null"));
  EXPECT_EQ(service.calls().back(), "close_capture_stream");
}

TEST_F(CaptureThread, TheFirstPollJustOverTheCapSendsMaxedOnceAndCloses) {
  FakeCaptureService service;
  // The second wait carries the take past the cap, so one maxed event is sent and the stream
  // closes.
  run(service, {{25ms}, {60s}});
  EXPECT_EQ(waits, 2u);
  EXPECT_EQ(maxed(), 1u);
  EXPECT_EQ(service.calls().back(), "close_capture_stream");
}

TEST_F(CaptureThread, TheStopFlagWinsOverThePassedCap) {
  FakeCaptureService service;
  // Both the cap and the stop have passed after the only wait. The stop is checked first, so no
  // maxed event is sent.
  run(service, {{61s, true}});
  EXPECT_EQ(waits, 1u);
  EXPECT_EQ(maxed(), 0u);
}

TEST_F(CaptureThread, AReportThatNobodyWaitsForAnyMoreEndsTheTakeAtOnce) {
  FakeCaptureService service;
  auto [sender, receiver_end] = make_ready_channel();
  { ReadyReceiver dropped = std::move(receiver_end); }
  CaptureClock clock;
  clock.now = [this] { return now; };
  // This wait only counts calls, because the test expects it never to run.
  clock.wait = [this](const StopSignal&, Instant) { ++waits; };
  run_capture_thread({std::move(sender), log.app(), rate, samples, stop, outcome}, service, clock);
  EXPECT_EQ(waits, 0u);
  EXPECT_EQ(maxed(), 0u);
  EXPECT_EQ(service.calls().back(), "close_capture_stream");
}

TEST_F(CaptureThread, AStopTheServiceDoesNotConfirmIsTheTakesFault) {
  // When closing the stream fails, the error is stored as the take's fault with the prefix "The
  // take was not sent: ".
  FakeCaptureService service(
      {.close_error = platform::backend_specific_error("the sound server did not answer in time")});
  stop->set();
  run(service);
  EXPECT_EQ(outcome->lock_checked()->fault,
            "The take was not sent: A backend-specific error has occurred: the sound server did not answer in time");
}

}  // namespace
}  // namespace mirelon_dalnik::audio
