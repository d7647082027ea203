/*
 * Tests the capture callbacks that mix interleaved int16 or float32 buffers down to mono int16
 * samples and emit a level event at most once per LEVEL_EMIT_INTERVAL. The fixture builds a
 * CaptureCallbackState on a shared clock that moves only through advance(), with an EventLog
 * listening for LEVEL_EVENT. Each test advances time, feeds a buffer to a callback, and then reads
 * the stored samples and the level payload strings. The tests rely on the state taking its first
 * reference time from the clock when it is created.
 */
#include "audio/callbacks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "event_log.hpp"

namespace mirelon_dalnik::audio {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// One stream's callback state on a clock that moves only when the test says so.
class Callbacks : public ::testing::Test {
 protected:
  Callbacks() { log.listen(std::string(LEVEL_EVENT)); }

  CaptureCallbackState state(std::size_t channels) {
    // The clock pointer is captured by value, so the state reads whatever value advance() has set
    // by the time a callback runs.
    return {log.app(), *clock, new_sample_buffer(), channels, [clock = clock] { return *clock; }};
  }
  void advance(std::chrono::nanoseconds by) { *clock += by; }
  static std::vector<std::int16_t> samples(const CaptureCallbackState& state) { return *state.samples->lock_checked(); }
  std::vector<std::string> levels() { return log.payloads(std::string(LEVEL_EVENT)); }

  testing::EventLog log;
  std::shared_ptr<Instant> clock = std::make_shared<Instant>(Instant{} + 1h);
};

// The level as the callbacks compute it from the mono values of one buffer.
float rms(const std::vector<float>& mono, std::size_t frames) {
  float q = 0.0f;
  // The squares are divided by the number of frames, not by mono.size(). At the test below, three
  // mono values are divided by 2 frames.
  for (float m : mono) q += m * m;
  return std::sqrt(q / static_cast<float>(frames));
}

TEST_F(Callbacks, Int16FramesAreMixedWithTruncationTowardZero) {
  auto s = state(2);
  // Pairs mix as (1000+1001)/2 = 1000 and (-1000-1001)/2 = -1000, truncated toward zero rather
  // than down to -1001. The last two pairs need a sum wider than int16.
  const std::int16_t buffer[] = {1000, 1001, -1000, -1001, 32767, 32767, -32768, -32768};
  on_input_int16(buffer, s);
  EXPECT_THAT(samples(s), ElementsAre(1000, -1000, 32767, -32768));
}

TEST_F(Callbacks, ShortLastFrameIsDividedByTheFullChannelCountAndTheLevelByWholeFrames) {
  auto s = state(2);
  advance(LEVEL_EMIT_INTERVAL + 1ns);
  // Five samples over 2 channels give frames (16384,16384) → 16384, (0,0) → 0 and a lone 8193 →
  // 8193/2 = 4096. The level divides by 5/2 = 2 whole frames.
  const std::int16_t buffer[] = {16384, 16384, 0, 0, 8193};
  on_input_int16(buffer, s);
  EXPECT_THAT(samples(s), ElementsAre(16384, 0, 4096));
  const float expected = rms({16384 / 32767.0f, 0.0f, 4096 / 32767.0f}, 2);
  ASSERT_EQ(levels().size(), 1u);
  EXPECT_FLOAT_EQ(std::stof(levels()[0]), expected);
}

TEST_F(Callbacks, ABufferShorterThanAFrameAppendsOneSampleAndItsLevelDividesByOne) {
  auto s = state(4);
  advance(1s);
  // Two samples over 4 channels give (32767+32767)/4 = 16383. There are zero whole frames, yet the
  // level divides by one.
  const std::int16_t buffer[] = {32767, 32767};
  on_input_int16(buffer, s);
  EXPECT_THAT(samples(s), ElementsAre(16383));
  EXPECT_FLOAT_EQ(std::stof(levels().at(0)), 16383 / 32767.0f);
}

TEST_F(Callbacks, ManyChannelsSumWithoutOverflow) {
  // 65535 × -32768 = -2147450880 still fits in an int32, and the mean is -32768.
  auto s = state(65535);
  std::vector<std::int16_t> buffer(65535, -32768);
  on_input_int16(buffer, s);
  EXPECT_THAT(samples(s), ElementsAre(-32768));
}

struct FloatCase {
  std::vector<float> frame;  // one stereo frame
  std::int16_t stored;
  std::string level;
};

class FloatFrames : public Callbacks, public ::testing::WithParamInterface<FloatCase> {};

TEST_P(FloatFrames, StoreTheClampedMeanAndReportTheUnclampedLevel) {
  auto s = state(2);
  // 67 ms is past the interval, so each case emits exactly one level.
  advance(67ms);
  on_input_float32(GetParam().frame, s);
  EXPECT_THAT(samples(s), ElementsAre(GetParam().stored));
  EXPECT_THAT(levels(), ElementsAre(GetParam().level));
}

const float NaN = std::numeric_limits<float>::quiet_NaN();

// For {0.25, 0.75}, the mean is 0.5, and 0.5 × 32767 = 16383.5 truncates to 16383, with level
// "0.5". Means of 1.5 and -1.5 store ±32767 and read "1.0". A NaN mean stores 0 and also reads
// "1.0".
INSTANTIATE_TEST_SUITE_P(Cases, FloatFrames,
                         ::testing::Values(FloatCase{{0.25f, 0.75f}, 16383, "0.5"},
                                           FloatCase{{-0.25f, -0.75f}, -16383, "0.5"},
                                           FloatCase{{1.5f, 1.5f}, 32767, "1.0"},
                                           FloatCase{{-1.0f, -2.0f}, -32767, "1.0"}, FloatCase{{NaN, 0.5f}, 0, "1.0"},
                                           FloatCase{{0.0f, 0.0f}, 0, "0.0"}));

TEST_F(Callbacks, OnlyABufferMoreThanTheIntervalAfterTheLastEventSendsItsOwnLevel) {
  auto s = state(1);
  const std::int16_t loud[] = {32767, 32767};
  const std::int16_t quiet[] = {3277, 3277};

  // At 100 ms past creation the quiet buffer emits. The loud one 40 ms later only appends. The
  // quiet one 80 ms after the event emits its own level, not one mixed with the loud buffer. So
  // this test needs the interval to lie between 40 ms and 80 ms.
  advance(100ms);
  on_input_int16(quiet, s);  // first event
  advance(40ms);
  on_input_int16(loud, s);  // 40 ms after it: samples only
  advance(40ms);
  on_input_int16(quiet, s);  // 80 ms after it: the level of this buffer alone

  EXPECT_THAT(samples(s), ElementsAre(3277, 3277, 32767, 32767, 3277, 3277));
  const std::string quiet_level = level_json(3277 / 32767.0f);
  EXPECT_THAT(levels(), ElementsAre(quiet_level, quiet_level));
}

TEST_F(Callbacks, ExactlyTheIntervalSendsNothingAndOneNanosecondMoreSends) {
  auto s = state(1);
  const std::int16_t silence[] = {0};
  advance(LEVEL_EMIT_INTERVAL);
  // Exactly the interval is not enough, because the comparison is strictly greater than.
  on_input_int16(silence, s);
  EXPECT_THAT(levels(), IsEmpty());
  advance(1ns);
  on_input_int16(silence, s);
  EXPECT_THAT(levels(), ElementsAre("0.0"));
  // The interval counts from the reading taken when the event went out.
  advance(LEVEL_EMIT_INTERVAL);
  on_input_int16(silence, s);
  EXPECT_EQ(levels().size(), 1u);
}

TEST_F(Callbacks, AnEmptyBufferAppendsNothingAndSendsLevelZero) {
  auto s = state(2);
  advance(1s);
  // An empty buffer gives level "0.0", not the NaN of 0/0.
  on_input_float32({}, s);
  EXPECT_THAT(samples(s), IsEmpty());
  EXPECT_THAT(levels(), ElementsAre("0.0"));
}

TEST_F(Callbacks, ABufferWithinTheIntervalOfTheStateStillAppends) {
  auto s = state(2);
  advance(10ms);
  const float buffer[] = {0.5f, 0.5f};
  on_input_float32(buffer, s);
  EXPECT_THAT(samples(s), ElementsAre(16383));
  EXPECT_THAT(levels(), IsEmpty());
}

TEST(LevelJson, IsTheShortestDecimalOfTheFloatWithAPointForWholeNumbers) {
  EXPECT_EQ(level_json(0.1f), "0.1");
  EXPECT_EQ(level_json(0.0f), "0.0");
  EXPECT_EQ(level_json(1.0f), "1.0");
  EXPECT_EQ(level_json(0.5f), "0.5");
  EXPECT_EQ(level_json(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(level_json(std::numeric_limits<float>::infinity()), "null");

  // The seed is fixed, and the scale 10^0 down to 10^-7 spreads the values over eight orders of
  // magnitude.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int i = 0; i < 10000; ++i) {
    const float level = unit(random) * std::pow(10.0f, -static_cast<float>(i % 8));
    const std::string text = level_json(level);
    // back starts at -1 so that a parse failure cannot match a level in [0, 1).
    float back = -1.0f;
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(back, level) << text;
    // A '.' or an 'e' is required, so a whole number cannot read back as an integer.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

TEST(StreamError, WritesOneLineToStandardError) {
  ::testing::internal::CaptureStderr();
  on_stream_error("A backend-specific error has occurred: Connection terminated");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] stream error: A backend-specific error has occurred: Connection terminated\n");
}

}  // namespace
}  // namespace mirelon_dalnik::audio
