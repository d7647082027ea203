/*
 * Tests drive start_recording and stop_recording against a scripted FakeCaptureService installed
 * as the process-wide capture service, with capture running on a real thread. Each test installs a
 * fake through use(), waits until the fake reports its stream running, and feeds sample buffers
 * through it as a device would. It then stops the recording and inspects the returned Take. The
 * fake's recorded call list (calls, wait_calls) shows the order in which the recording code
 * opened, started and closed the device and stream. The fixture destructor uninstalls the fake, so
 * no test's service leaks into the next.
 */
#include "audio/recording.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "audio/capture_thread.hpp"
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

// Upper bound for every wait on the capture thread, so a hang fails the test instead of blocking
// it for good.
constexpr auto PATIENCE = 30s;

// start_recording and stop_recording on the process-wide fake service, with a real thread.
class Recordings : public ::testing::Test {
 protected:
  // Returns the shared fake so the test keeps a handle to drive it while the recording code uses
  // the same instance through the global setter.
  std::shared_ptr<FakeCaptureService> use(FakeCaptureScript script = {}) {
    auto service = std::make_shared<FakeCaptureService>(std::move(script));
    set_capture_service(service);
    return service;
  }
  // Uninstalls the fake so a later test cannot reach this test's service.
  ~Recordings() override { set_capture_service(nullptr); }

  testing::EventLog log;
};

// Stereo frames are averaged into one channel, truncating toward zero: (10,20) gives 15, (-10,-21)
// gives -31/2 = -15, and the second buffer is the single frame (7,8), giving 15/2 = 7.
TEST_F(Recordings, ATakeHoldsTheMixedSamplesAtTheDeviceRate) {
  auto service = use({.format = CaptureFormat{2, 44100, SampleKind::I16}});
  auto recording = start_recording(log.app());
  ASSERT_TRUE(recording.has_value()) << recording.error();
  ASSERT_TRUE(service->wait_running(PATIENCE));
  const std::int16_t first[] = {10, 20, -10, -21};
  const std::int16_t second[] = {7, 8};
  EXPECT_TRUE(service->feed_int16(first));
  EXPECT_TRUE(service->feed_int16(second));

  // stop_recording consumes the recording; by the time it returns the stream has been closed, so
  // close is the fake's last call.
  Take take = stop_recording(std::move(*recording));
  EXPECT_THAT(take.samples, ElementsAre(15, -15, 7));
  EXPECT_EQ(take.sample_rate, 44100u);
  EXPECT_EQ(service->calls().back(), "close_capture_stream");
  // Closed: nothing reaches the buffer any more.
  EXPECT_FALSE(service->feed_int16(second));
}

// Float samples are scaled by 32767 and truncated: 0.5 gives 16383 and -1.0 gives -32767. The
// int16 feed is refused because the stream was opened with the F32 format.
TEST_F(Recordings, AFloatDeviceIsCapturedThroughTheFloatCallback) {
  auto service = use({.format = CaptureFormat{1, 48000, SampleKind::F32}});
  auto recording = start_recording(log.app());
  ASSERT_TRUE(recording.has_value()) << recording.error();
  ASSERT_TRUE(service->wait_running(PATIENCE));
  const float buffer[] = {0.5f, -1.0f};
  EXPECT_FALSE(service->feed_int16(std::vector<std::int16_t>{1}));
  EXPECT_TRUE(service->feed_float32(buffer));
  Take take = stop_recording(std::move(*recording));
  EXPECT_THAT(take.samples, ElementsAre(16383, -32767));
  EXPECT_EQ(take.sample_rate, 48000u);
}

// When there is no device, start_recording fails and its error is the text shown to the user.
TEST_F(Recordings, AnErrorReportIsTheHudText) {
  use({.has_device = false});
  auto recording = start_recording(log.app());
  ASSERT_FALSE(recording.has_value());
  EXPECT_EQ(recording.error(), "No microphone found.");
}

// Five calls are expected here: opening the device, reading the mix format, opening, starting and
// closing the stream, the same sequence listed in the last test. The failure reaches the callback
// and stderr, while the Take keeps the earlier samples and carries no error of its own.
TEST_F(Recordings, AStreamErrorIsShownAtOnceAndTheTakeKeepsWhatCameBefore) {
  auto service = use({.format = CaptureFormat{1, 16000, SampleKind::I16}});
  // The callback runs on the capture thread, so the collected texts sit behind a lock.
  Guarded<std::vector<std::string>> told;
  auto recording = start_recording(log.app(), [&](const std::string& text) { told.lock_checked()->push_back(text); });
  ASSERT_TRUE(recording.has_value()) << recording.error();
  ASSERT_TRUE(service->wait_running(PATIENCE));
  const std::int16_t buffer[] = {1, 2, 3};
  EXPECT_TRUE(service->feed_int16(buffer));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(service->fail_stream(std::string(platform::DEVICE_NOT_AVAILABLE)));
  // The capture thread wakes on the failure: it tells and closes before the hotkey is released.
  EXPECT_TRUE(service->wait_calls(5, PATIENCE));
  EXPECT_EQ(service->calls().back(), "close_capture_stream");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] stream error: The requested device is no longer available. For example, it has been unplugged.\n");
  EXPECT_THAT(*told.lock_checked(),
              ElementsAre("The mic stopped: The requested device is no longer available. For example, it has been "
                          "unplugged."));
  EXPECT_FALSE(service->feed_int16(buffer));
  Take take = stop_recording(std::move(*recording));
  EXPECT_THAT(take.samples, ElementsAre(1, 2, 3));
  EXPECT_EQ(take.error, std::nullopt);
}

// With no format in the script, the fake's default format is used. A close error from the service
// becomes the Take's error, prefixed with "The take was not sent: ".
TEST_F(Recordings, AStopTheServiceDoesNotConfirmEndsTheTakeWithItsText) {
  auto service = use({.close_error = platform::backend_specific_error("the sound server did not answer in time")});
  auto recording = start_recording(log.app());
  ASSERT_TRUE(recording.has_value()) << recording.error();
  Take take = stop_recording(std::move(*recording));
  EXPECT_EQ(take.error,
            "The take was not sent: A backend-specific error has occurred: the sound server did not answer in time");
}

// hold_device keeps open_default_capture_device blocked until release_device, so start_recording
// gives up with its timeout text while the thread is still waiting.
TEST_F(Recordings, AReportLaterThanTheReadyTimeoutLeavesTheThreadToItself) {
  auto service = use({.has_device = false, .hold_device = true});
  auto recording = start_recording(log.app());
  ASSERT_FALSE(recording.has_value());
  EXPECT_EQ(recording.error(), "The mic took too long to start.");
  // The thread is still waiting for its device; its report now goes nowhere.
  EXPECT_EQ(service->calls(), std::vector<std::string>{"open_default_capture_device"});
  service->release_device();
  // It ends by itself: nothing more is called on a device that is not there.
  EXPECT_FALSE(service->wait_calls(2, 100ms));
}

// The device arrives after the ready timeout and the stream does start. The start hook sleeps past
// LEVEL_EMIT_INTERVAL before feeding loud samples, so a level event would be due, yet the late
// stream must be closed without emitting anything.
TEST_F(Recordings, AMicrophoneThatStartsTooLateIsStoppedAtOnceAndShowsNothing) {
  auto service = use({.hold_device = true});
  // Only events named here are recorded by the log, so an empty log proves neither event was
  // emitted.
  log.listen(std::string(LEVEL_EVENT));
  log.listen(std::string(MAXED_EVENT));
  // Sound comes while the stream starts, late enough for a level event.
  service->on_start([&] {
    std::this_thread::sleep_for(LEVEL_EMIT_INTERVAL + 10ms);
    const std::int16_t loud[] = {20000, 20000};
    EXPECT_TRUE(service->feed_int16(loud));
  });
  auto recording = start_recording(log.app());
  ASSERT_FALSE(recording.has_value());
  EXPECT_EQ(recording.error(), "The mic took too long to start.");
  service->release_device();
  // Waits for all five calls, including the close.
  EXPECT_TRUE(service->wait_calls(5, PATIENCE));
  EXPECT_THAT(service->calls(),
              ElementsAre("open_default_capture_device", "capture_mix_format", "open_capture_stream 2 48000 I16",
                          "start_capture_stream", "close_capture_stream"));
  EXPECT_TRUE(log.events().empty());
}

}  // namespace
}  // namespace mirelon_dalnik::audio
