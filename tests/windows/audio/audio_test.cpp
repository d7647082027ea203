// The WASAPI capture service under Wine, whose PulseAudio driver sees the run script's null sink
// "mic": its monitor is the default capture endpoint, with silence playing into it.
#include <windows.h>
// The headers below need the types of windows.h.
#include <gtest/gtest.h>
#include <ksmedia.h>
#include <mmreg.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/windows/audio_capture_wasapi.hpp"
#include "wine_path.hpp"

namespace mirelon_dalnik::platform {
namespace {

using namespace std::chrono_literals;

// Generous: Wine on a loaded two-core machine.
constexpr auto PATIENCE = 120s;
constexpr std::uint32_t TONE_HZ = 440;
constexpr float TONE_AMPLITUDE = 0.5f;

std::wstring wide(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

using mirelon_dalnik::test::wine_path;

// Wine starts ELF programs it is asked to start, with the caller's environment, but gives no
// handle to wait on: tests await what the program does instead. The program runs through sh with
// its standard streams on /dev/null (Wine hands a Linux program the test's own, and this one may
// outlive the test), `arguments` as they are, each quoted.
void start_linux_program(const std::vector<std::wstring>& arguments) {
  std::wstring line = L"Z:\\bin\\sh -c \"exec \\\"$0\\\" \\\"$@\\\" </dev/null >/dev/null 2>&1\"";
  for (const auto& argument : arguments) line += L" \"" + argument + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
      << "could not start " << std::string(arguments.front().begin(), arguments.front().end());
  if (process.hThread) CloseHandle(process.hThread);
  if (process.hProcess) CloseHandle(process.hProcess);
}

// Unique among the processes of the Wine session.
std::string process_tag() { return std::to_string(GetCurrentProcessId()); }

// A 16-bit stereo WAV file of the tone, for paplay.
void write_tone(const std::wstring& path, std::uint32_t rate, double seconds) {
  const auto frames = static_cast<std::uint32_t>(rate * seconds);
  const std::uint32_t data_bytes = frames * 4;
  std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
  auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  out.write("RIFF", 4);
  put(36 + data_bytes, 4);
  out.write("WAVEfmt ", 8);
  put(16, 4);
  put(1, 2);  // PCM
  put(2, 2);
  put(rate, 4);
  put(rate * 4, 4);
  put(4, 2);
  put(16, 2);
  out.write("data", 4);
  put(data_bytes, 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double phase = 2 * std::numbers::pi * TONE_HZ * i / rate;
    const auto sample = static_cast<std::int16_t>(std::lround(TONE_AMPLITUDE * 32767 * std::sin(phase)));
    put(static_cast<std::uint16_t>(sample), 2);
    put(static_cast<std::uint16_t>(sample), 2);
  }
  ASSERT_TRUE(out.good());
}

// What one stream's callbacks saw, mixed down to mono on the float scale.
class Recorder {
 public:
  struct Seen {
    std::vector<float> mono;
    std::size_t buffers = 0;
    std::size_t late_buffers = 0;  // after the stream's error, or after its close returned
    std::vector<std::string> errors;
    bool in_callback = false;
  };

  // The data callback of buffer number `hold_at` lingers for `hold`, so that a close can meet
  // one under way.
  explicit Recorder(std::uint16_t channels, std::size_t hold_at = 0, std::chrono::milliseconds hold = 0ms)
      : channels_(channels), hold_at_(hold_at), hold_(hold) {}

  DataCallback data(SampleKind kind) {
    if (kind == SampleKind::I16)
      return Int16Callback([this](std::span<const std::int16_t> buffer) { take(buffer, 1.0f / 32768.0f); });
    return Float32Callback([this](std::span<const float> buffer) { take(buffer, 1.0f); });
  }
  ErrorCallback error() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      seen_.errors.push_back(text);
      changed_.notify_all();
    };
  }
  void mark_closed() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  bool wait_until(const std::function<bool(const Seen&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, PATIENCE, [&] { return done(seen_); });
  }
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  template <class Sample>
  void take(std::span<const Sample> buffer, float scale) {
    bool holds = false;
    {
      std::lock_guard lock(mutex_);
      seen_.in_callback = true;
      holds = ++seen_.buffers == hold_at_;
      if (closed_ || !seen_.errors.empty()) ++seen_.late_buffers;
      for (std::size_t frame = 0; frame + channels_ <= buffer.size(); frame += channels_) {
        float sum = 0;
        for (std::size_t c = 0; c < channels_; ++c) sum += static_cast<float>(buffer[frame + c]) * scale;
        seen_.mono.push_back(sum / static_cast<float>(channels_));
      }
      changed_.notify_all();
    }
    if (holds) std::this_thread::sleep_for(hold_);
    std::lock_guard lock(mutex_);
    seen_.in_callback = false;
    changed_.notify_all();
  }

  std::size_t channels_;
  std::size_t hold_at_;
  std::chrono::milliseconds hold_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Seen seen_;
  bool closed_ = false;
};

float rms(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples) sum += double{s} * s;
  return samples.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// The dominant frequency of a clean tone, by counting its sign changes.
double zero_crossing_hz(std::span<const float> samples, std::uint32_t rate) {
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i)
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  return crossings / 2.0 / (static_cast<double>(samples.size()) / rate);
}

WAVEFORMATEXTENSIBLE wave_format(WORD tag, WORD bits, GUID sub_format = {}, WORD valid_bits = 0, WORD channels = 2) {
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = tag;
  format.Format.nChannels = channels;
  format.Format.nSamplesPerSec = 48'000;
  format.Format.wBitsPerSample = bits;
  format.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  format.Format.nAvgBytesPerSec = 48'000 * format.Format.nBlockAlign;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = valid_bits;
    format.SubFormat = sub_format;
  }
  return format;
}

// Wine's mix format is always extensible float; the other formats a Windows device may have.
TEST(CaptureFormatOfTest, DescribesTheMixFormatsItCan) {
  constexpr GUID UNKNOWN_SUB_FORMAT = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct Case {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    std::optional<SampleKind> kind;  // none: STREAM_TYPE_NOT_SUPPORTED
  };
  const Case cases[] = {
      {"8-bit PCM", wave_format(WAVE_FORMAT_PCM, 8), SampleKind::U8},
      {"16-bit PCM", wave_format(WAVE_FORMAT_PCM, 16), SampleKind::I16},
      {"packed 24-bit PCM", wave_format(WAVE_FORMAT_PCM, 24), std::nullopt},
      {"32-bit PCM", wave_format(WAVE_FORMAT_PCM, 32), SampleKind::I32},
      {"32-bit float", wave_format(WAVE_FORMAT_IEEE_FLOAT, 32), SampleKind::F32},
      {"64-bit float", wave_format(WAVE_FORMAT_IEEE_FLOAT, 64), SampleKind::F64},
      {"A-law", wave_format(WAVE_FORMAT_ALAW, 8), std::nullopt},
      {"extensible float", wave_format(WAVE_FORMAT_EXTENSIBLE, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32),
       SampleKind::F32},
      {"extensible 16-bit", wave_format(WAVE_FORMAT_EXTENSIBLE, 16, KSDATAFORMAT_SUBTYPE_PCM, 16), SampleKind::I16},
      {"24 valid bits in 32", wave_format(WAVE_FORMAT_EXTENSIBLE, 32, KSDATAFORMAT_SUBTYPE_PCM, 24), SampleKind::I32},
      {"more valid bits than the container", wave_format(WAVE_FORMAT_EXTENSIBLE, 16, KSDATAFORMAT_SUBTYPE_PCM, 20),
       std::nullopt},
      {"unknown sub-format", wave_format(WAVE_FORMAT_EXTENSIBLE, 16, UNKNOWN_SUB_FORMAT, 16), std::nullopt},
      {"no channels", wave_format(WAVE_FORMAT_PCM, 16, {}, 0, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto described = capture_format_of(c.format.Format);
    if (c.kind) {
      ASSERT_TRUE(described.has_value()) << c.name;
      EXPECT_EQ(*described, (CaptureFormat{c.format.Format.nChannels, 48'000, *c.kind})) << c.name;
    } else {
      ASSERT_FALSE(described.has_value()) << c.name;
      EXPECT_EQ(described.error(), STREAM_TYPE_NOT_SUPPORTED) << c.name;
    }
  }
}

class WasapiCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    device_ = service_->open_default_capture_device();
    ASSERT_NE(device_, nullptr) << "no default capture endpoint";
    auto format = service_->capture_mix_format(*device_);
    ASSERT_TRUE(format.has_value()) << format.error();
    format_ = *format;
  }

  std::unique_ptr<CaptureStream> open(Recorder& recorder, SampleKind kind) {
    auto stream = service_->open_capture_stream(*device_, format_.channels, format_.sample_rate, kind,
                                                recorder.data(kind), recorder.error());
    EXPECT_TRUE(stream.has_value()) << stream.error();
    return stream ? std::move(*stream) : nullptr;
  }
  std::unique_ptr<CaptureStream> open_started(Recorder& recorder, SampleKind kind = SampleKind::F32) {
    auto stream = open(recorder, kind);
    if (!stream) return nullptr;
    auto started = service_->start_capture_stream(*stream);
    EXPECT_TRUE(started.has_value()) << started.error();
    return started ? std::move(stream) : nullptr;
  }
  // Lets `buffers` more buffers reach another stream: time passes with audio flowing.
  void let_audio_flow(std::size_t buffers) {
    Recorder witness(format_.channels);
    auto stream = open_started(witness);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(witness.wait_until([&](const Recorder::Seen& seen) { return seen.buffers >= buffers; }));
    service_->close_capture_stream(std::move(stream));
  }

  std::shared_ptr<CaptureService> service_ = make_wasapi_capture_service();
  std::unique_ptr<CaptureDevice> device_;
  CaptureFormat format_;
};

TEST_F(WasapiCaptureTest, ReportsTheMixFormatOfTheSinkMonitor) {
  EXPECT_EQ(format_, (CaptureFormat{2, 48'000, SampleKind::F32}));
}

class ToneCaptureTest : public WasapiCaptureTest, public testing::WithParamInterface<SampleKind> {};

// Wine's shared mode converts to any format the sound server takes, so the 16-bit stream opens
// on this float device too (Windows itself would refuse it).
TEST_P(ToneCaptureTest, CapturesAToneFromTheSink) {
  const SampleKind kind = GetParam();
  const std::string tone = std::string(AUDIO_TEST_BINARY_DIR) + "/tone-" + process_tag() + ".wav";
  ASSERT_NO_FATAL_FAILURE(write_tone(wine_path(tone), format_.sample_rate, 2.0));

  Recorder recorder(format_.channels);
  auto stream = open_started(recorder, kind);
  ASSERT_NE(stream, nullptr);
  // A quarter second of silence first (a tone of an earlier test may still be playing), then the
  // tone beside it.
  const float quiet_level = 0.001f;
  std::size_t scanned = 0;
  std::size_t quiet_from = 0;
  ASSERT_TRUE(recorder.wait_until([&](const Recorder::Seen& seen) {
    for (; scanned < seen.mono.size(); ++scanned)
      if (std::fabs(seen.mono[scanned]) >= quiet_level) quiet_from = scanned + 1;
    return scanned - quiet_from >= format_.sample_rate / 4;
  })) << "the sink never fell silent";
  ASSERT_NO_FATAL_FAILURE(start_linux_program({L"/usr/bin/paplay", wide(tone)}));

  // Skip the tone's first 100 ms, where it may start mid-buffer, and look at the next 500 ms.
  const float onset_level = TONE_AMPLITUDE / 4;
  const std::size_t skip = format_.sample_rate / 10;
  const std::size_t span = format_.sample_rate / 2;
  std::size_t onset = scanned;
  const bool heard = recorder.wait_until([&](const Recorder::Seen& seen) {
    for (; onset < seen.mono.size() && std::fabs(seen.mono[onset]) < onset_level; ++onset) {
    }
    return onset < seen.mono.size() && seen.mono.size() >= onset + skip + span;
  });
  service_->close_capture_stream(std::move(stream));
  DeleteFileW(wine_path(tone).c_str());
  ASSERT_TRUE(heard) << "no tone arrived";

  const auto seen = recorder.seen();
  const std::span<const float> tone_part(seen.mono.data() + onset + skip, span);
  // Well above the silence before it: a sine of amplitude a has the level a/sqrt(2).
  EXPECT_GT(rms(tone_part), TONE_AMPLITUDE / 2);
  EXPECT_NEAR(zero_crossing_hz(tone_part, format_.sample_rate), TONE_HZ, 15.0);
  EXPECT_TRUE(seen.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ToneCaptureTest, testing::Values(SampleKind::F32, SampleKind::I16),
                         [](const auto& info) { return std::string(sample_kind_name(info.param)); });

TEST_F(WasapiCaptureTest, RefusedSettingsGiveTheirTexts) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::uint32_t sample_rate;
    SampleKind kind;
    DataCallback data;
    std::string_view text;
  };
  const Float32Callback float32 = [](std::span<const float>) {};
  const Case cases[] = {
      // More channels than the sound server has: the audio engine refuses the format.
      {"64 channels", 64, 48'000, SampleKind::F32, float32, STREAM_CONFIG_NOT_SUPPORTED},
      {"no samples per second", 2, 0, SampleKind::F32, float32, STREAM_CONFIG_NOT_SUPPORTED},
      {"16-bit stream, float callback", 2, 48'000, SampleKind::I16, float32, INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    auto stream =
        service_->open_capture_stream(*device_, c.channels, c.sample_rate, c.kind, c.data, [](const std::string&) {});
    ASSERT_FALSE(stream.has_value()) << c.name;
    EXPECT_EQ(stream.error(), c.text) << c.name;
  }
}

TEST_F(WasapiCaptureTest, NoCallbackRunsAfterCloseReturns) {
  // The close comes while a callback lingers, unless the machine is so slow that it has ended.
  constexpr std::size_t HOLD_AT = 20;
  Recorder recorder(format_.channels, HOLD_AT, 500ms);
  auto stream = open_started(recorder);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(
      recorder.wait_until([](const Recorder::Seen& seen) { return seen.buffers >= HOLD_AT && seen.in_callback; }));
  service_->close_capture_stream(std::move(stream));
  EXPECT_FALSE(recorder.seen().in_callback);
  recorder.mark_closed();

  let_audio_flow(50);
  const auto seen = recorder.seen();
  EXPECT_EQ(seen.late_buffers, 0u);
  EXPECT_TRUE(seen.errors.empty());
}

TEST_F(WasapiCaptureTest, AVanishedStreamReportsOneErrorAndDeliversNothingMore) {
  // A format no other stream on the server has, so that the sound server's listing tells this
  // one apart (Wine converts in shared mode, see above).
  constexpr std::uint16_t CHANNELS = 1;
  constexpr std::uint32_t RATE = 32'000;
  Recorder recorder(CHANNELS);
  auto opened = service_->open_capture_stream(*device_, CHANNELS, RATE, SampleKind::F32, recorder.data(SampleKind::F32),
                                              recorder.error());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto stream = std::move(*opened);
  ASSERT_TRUE(service_->start_capture_stream(*stream).has_value());
  ASSERT_TRUE(recorder.wait_until([](const Recorder::Seen& seen) { return seen.buffers >= 5; }));

  ASSERT_NO_FATAL_FAILURE(
      start_linux_program({L"/bin/sh", wide(AUDIO_TEST_SOURCE_DIR) + L"/end_capture.sh", L"float32le 1ch 32000Hz"}));
  ASSERT_TRUE(recorder.wait_until([](const Recorder::Seen& seen) { return !seen.errors.empty(); }))
      << "the stream went on after its record stream ended";
  // Its worker is gone: starting again says so, and closing returns.
  auto restarted = service_->start_capture_stream(*stream);
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error(), STREAM_DEVICE_GONE);
  service_->close_capture_stream(std::move(stream));

  let_audio_flow(50);
  const auto seen = recorder.seen();
  EXPECT_EQ(seen.errors, std::vector<std::string>{std::string(DEVICE_NOT_AVAILABLE)});
  EXPECT_EQ(seen.late_buffers, 0u);
}

// Wine picks its audio driver per process: a process that cannot reach the sound server has no
// capture endpoint. The peer is started through env(1), which hands it the environment.
TEST(WasapiNoDeviceTest, AProcessWithoutTheSoundServerFindsNoDevice) {
  struct Case {
    const char* environment;
    const char* expected;
  };
  const Case cases[] = {
      {"PULSE_SERVER=unix:/nonexistent", "none"}, {"", "device"},  // the same road with the server in reach
  };
  for (const auto& c : cases) {
    const std::string result =
        std::string(AUDIO_TEST_BINARY_DIR) + "/peer-" + process_tag() + "-" + (*c.environment ? "none" : "device");
    const std::wstring result_path = wine_path(result);
    DeleteFileW(result_path.c_str());
    const std::wstring event_name = L"Local\\dalnik-audio-peer-" + std::to_wstring(GetCurrentProcessId());
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    ASSERT_NE(done, nullptr);
    std::vector<std::wstring> command{L"/usr/bin/env"};
    if (*c.environment) command.push_back(wide(c.environment));
    command.insert(command.end(), {wide(AUDIO_WINE64), wide(AUDIO_PEER_PATH), result_path, event_name});
    ASSERT_NO_FATAL_FAILURE(start_linux_program(command));
    const DWORD waited = WaitForSingleObject(done, static_cast<DWORD>(std::chrono::milliseconds(PATIENCE).count()));
    CloseHandle(done);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << c.environment << ": the peer did not answer";
    std::ifstream in(result_path.c_str());
    std::string answer;
    in >> answer;
    in.close();
    DeleteFileW(result_path.c_str());
    EXPECT_EQ(answer, c.expected) << c.environment;
  }
}

}  // namespace
}  // namespace mirelon_dalnik::platform
