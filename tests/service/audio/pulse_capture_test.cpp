#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "audio/callbacks.hpp"
#include "audio/capture_thread.hpp"
#include "audio/recording.hpp"
#include "event_log.hpp"
#include "platform/linux/audio_capture_pulse.hpp"
#include "pulse_server.hpp"

namespace mirelon_dalnik::audio {
namespace {

using namespace std::chrono_literals;
using testing::PulseServer;

constexpr auto PATIENCE = 30s;

// The capture thread on a real PulseAudio server of the test's own.
class PulseCapture : public ::testing::Test {
 protected:
  PulseCapture() {
    set_capture_service(platform::make_pulse_capture_service());
    log.listen(std::string(LEVEL_EVENT));
  }
  ~PulseCapture() override { set_capture_service(nullptr); }

  // A 440 Hz tone at half of full scale on both channels.
  std::filesystem::path tone(double seconds) {
    auto path = server.dir() / "tone.wav";
    auto made = testing::run_shell("sox -n -r 44100 -c 2 -b 16 '" + path.string() + "' synth " +
                                   std::to_string(seconds) + " sine 440 vol 0.5");
    EXPECT_EQ(made.status, 0) << made.output;
    return path;
  }

  std::vector<float> levels() {
    std::vector<float> result;
    for (auto& payload : log.payloads(std::string(LEVEL_EVENT))) result.push_back(std::stof(payload));
    return result;
  }

  // True once a loud buffer has been reported and a quiet one after it: the tone has been
  // captured whole.
  bool wait_for_tone_then_silence() {
    return log.wait_for(
        [](const std::vector<testing::Event>& events) {
          bool loud = false;
          for (auto& event : events) {
            const float level = std::stof(event.payload);
            if (level > 0.2f) loud = true;
            if (loud && level < 0.01f) return true;
          }
          return false;
        },
        PATIENCE);
  }

  // A take on a 48 kHz stereo source with sound flowing: its first level event has come.
  std::optional<Recording> flowing_take() {
    if (!server.start("format=s16le rate=48000 channels=2")) {
      ADD_FAILURE() << server.error();
      return std::nullopt;
    }
    server.feed_silence(48000);
    auto recording = start_recording(log.app());
    if (!recording) {
      ADD_FAILURE() << recording.error();
      return std::nullopt;
    }
    if (!log.wait_for([](const auto& events) { return !events.empty(); }, PATIENCE)) ADD_FAILURE() << "no level";
    return std::move(*recording);
  }

  PulseServer server;
  testing::EventLog log;
};

TEST_F(PulseCapture, WithoutAServerThereIsNoMicrophone) {
  auto recording = start_recording(log.app());
  ASSERT_FALSE(recording.has_value());
  EXPECT_EQ(recording.error(), "No microphone found.");
}

struct SourceCase {
  std::string name;
  std::string sink;
  std::uint32_t rate;
};

class PulseSources : public PulseCapture, public ::testing::WithParamInterface<SourceCase> {};

// The zero crossings of the loud part of the take, as a frequency at `rate`.
double tone_frequency(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  std::size_t first = samples.size(), last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (std::abs(samples[i]) > 8000) first = std::min(first, i), last = i;
  if (first >= last) return 0;
  std::size_t crossings = 0;
  bool positive = samples[first] > 0;
  for (std::size_t i = first; i <= last; ++i) {
    if (positive && samples[i] < -2000) positive = false, ++crossings;
    if (!positive && samples[i] > 2000) positive = true, ++crossings;
  }
  return crossings / 2.0 / (static_cast<double>(last - first) / rate);
}

TEST_P(PulseSources, AToneIsCapturedAtTheSourcesOwnRateWithLevelsAtMostEvery66Ms) {
  ASSERT_TRUE(server.start(GetParam().sink)) << server.error();
  server.feed_silence(GetParam().rate);
  const auto sound = tone(1.0);

  const auto begun = std::chrono::steady_clock::now();
  auto recording = start_recording(log.app());
  ASSERT_TRUE(recording.has_value()) << recording.error();
  ASSERT_TRUE(server.play(sound));
  EXPECT_TRUE(wait_for_tone_then_silence());
  Take take = stop_recording(std::move(*recording));
  const auto ended = std::chrono::steady_clock::now();

  EXPECT_EQ(take.sample_rate, GetParam().rate);
  EXPECT_NEAR(tone_frequency(take.samples, take.sample_rate), 440.0, 440.0 * 0.05);
  std::int16_t peak = 0;
  for (auto sample : take.samples) peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(sample)));
  EXPECT_NEAR(peak, 16384, 1600);

  const auto found = levels();
  EXPECT_GE(found.size(), 3u);
  EXPECT_LE(found.size(), static_cast<std::size_t>((ended - begun) / LEVEL_EMIT_INTERVAL) + 1);
  for (float level : found) {
    EXPECT_GE(level, 0.0f);
    EXPECT_LE(level, 1.0f);
  }
  // A buffer of a sine at half of full scale has a root mean square from about 0.35 (whole
  // periods) up to the peak 0.5 (a buffer of a few frames), plus the rounding of the companded
  // formats.
  const float loudest = *std::max_element(found.begin(), found.end());
  // The meter moves while the 1 s tone plays: buffers come in short periods, not in the
  // server's default 2 s fragments.
  EXPECT_GE(std::count_if(found.begin(), found.end(), [](float level) { return level > 0.2f; }), 3);
  EXPECT_GE(loudest, 0.3f);
  EXPECT_LE(loudest, 0.52f);
}

// The server converts every source format to the stream's: the wider ones to float, the others
// to 16-bit.
INSTANTIATE_TEST_SUITE_P(
    Formats, PulseSources,
    ::testing::Values(SourceCase{"Int16Stereo44k", "format=s16le rate=44100 channels=2", 44100},
                      SourceCase{"Float32Stereo48k", "format=float32le rate=48000 channels=2", 48000},
                      SourceCase{"Int16Mono16k", "format=s16le rate=16000 channels=1", 16000},
                      SourceCase{"Int32Stereo48k", "format=s32le rate=48000 channels=2", 48000},
                      SourceCase{"Packed24BitStereo48k", "format=s24le rate=48000 channels=2", 48000},
                      SourceCase{"Int24In32Mono44k", "format=s24-32le rate=44100 channels=1", 44100},
                      SourceCase{"ALawMono8k", "format=alaw rate=8000 channels=1", 8000},
                      SourceCase{"MuLawMono8k", "format=ulaw rate=8000 channels=1", 8000},
                      SourceCase{"EightBitMono22k", "format=u8 rate=22050 channels=1", 22050}),
    [](const auto& info) { return info.param.name; });

// Standard error redirected into a file for one test, read while the test runs.
class StderrFile {
 public:
  explicit StderrFile(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  bool wait_for(const std::string& text, std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (content().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string content() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

struct LossCase {
  std::string name;
  bool kill_server;
  std::string line;
};

class StreamLoss : public PulseCapture, public ::testing::WithParamInterface<LossCase> {};

TEST_P(StreamLoss, IsOneLineOnStandardErrorAndTheTakeKeepsItsSamples) {
  auto recording = flowing_take();
  ASSERT_TRUE(recording.has_value());

  StderrFile errors(server.dir() / "stderr.txt");
  if (GetParam().kill_server)
    server.kill_server();
  else
    server.unload_sink();
  EXPECT_TRUE(errors.wait_for(GetParam().line, PATIENCE)) << errors.content();
  Take take = stop_recording(std::move(*recording));
  EXPECT_EQ(errors.content(), GetParam().line);
  EXPECT_FALSE(take.samples.empty());
  EXPECT_EQ(take.sample_rate, 48000u);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, StreamLoss,
    ::testing::Values(LossCase{"SourceRemoved", false,
                               "[audio] stream error: The requested device is no longer available. For example, it "
                               "has been unplugged.\n"},
                      LossCase{"ServerGone", true,
                               "[audio] stream error: A backend-specific error has occurred: Connection terminated\n"}),
    [](const auto& info) { return info.param.name; });

// A server that stops answering (SIGSTOP) holds nothing up for longer than its deadlines.
TEST_F(PulseCapture, AHungServerEndsTheTakeWithATextAndStopsInTime) {
  auto recording = flowing_take();
  ASSERT_TRUE(recording.has_value());

  server.pause_server();
  Take take = stop_recording(std::move(*recording));
  EXPECT_EQ(take.error,
            "The take was not sent: A backend-specific error has occurred: the sound server did not answer in time");
  EXPECT_FALSE(take.samples.empty());

  // A press while it hangs gets a text within the press's wait, and its thread ends on its own.
  auto refused = start_recording(log.app());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), ::testing::AnyOf("No microphone found.", "The mic took too long to start."));
  server.resume_server();
}

}  // namespace
}  // namespace mirelon_dalnik::audio
