/*
 * Checks the vectorised mix_down_int16, mix_down_float32 and square_sum_int16 against plain
 * frame-by-frame reference loops in the test. Inputs come from seeded random generators with
 * extreme and special values mixed in. Each output vector holds one guard element past the
 * expected end, and the mixers must leave it untouched. Results are compared exactly for int16,
 * while the float square sum gets a relative tolerance.
 */
#include "audio/mixdown.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace mirelon_dalnik::audio {
namespace {

// The mixers frame by frame, in the plainest form, beside the vector loops: every channel count
// that has a loop of its own and one that has not, and lengths that end inside a vector round, on
// its edge, inside a frame, or hold none.
constexpr std::size_t CHANNEL_COUNTS[] = {1, 2, 3, 6};
// Zero frames covers an empty input.
constexpr std::size_t FRAME_COUNTS[] = {0, 1, 7, 15, 16, 17, 31, 32, 33, 480, 1001};

std::vector<std::size_t> lengths(std::size_t channels) {
  std::vector<std::size_t> all;
  for (std::size_t frames : FRAME_COUNTS) {
    all.push_back(frames * channels);
    // With more than one channel, channels - 1 extra samples leave a last frame short of one
    // sample. For example, 7 frames of 3 channels give lengths 21 and 23.
    if (channels > 1) all.push_back(frames * channels + channels - 1);  // a short last frame
  }
  return all;
}

// Random samples with the extremes mixed in, where sums and squares overflow first.
std::vector<std::int16_t> int16_input(std::size_t length, std::mt19937& random) {
  // Values 0, 1 and 2 of pick force -32768, 32767 and -1, so about three samples in eight are
  // extremes.
  std::uniform_int_distribution<int> any(-32768, 32767), pick(0, 7);
  std::vector<std::int16_t> input(length);
  for (auto& x : input) {
    const int kind = pick(random);
    x = static_cast<std::int16_t>(kind == 0 ? -32768 : kind == 1 ? 32767 : kind == 2 ? -1 : any(random));
  }
  return input;
}

std::vector<float> float_input(std::size_t length, std::mt19937& random) {
  const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           -0.0f,
                           1.0f,
                           -1.0f,
                           1.75f,
                           -3.0f};
  std::uniform_real_distribution<float> any(-1.2f, 1.2f);
  // 8 of the 41 values of pick choose a special value, so about one sample in five is NaN,
  // infinite, -0 or out of range.
  std::uniform_int_distribution<int> pick(0, 40);
  std::vector<float> input(length);
  for (auto& x : input) {
    const int kind = pick(random);
    x = kind < 8 ? special[kind] : any(random);
  }
  return input;
}

TEST(MixDown, Int16MatchesTheFrameByFrameMeanAndTheExactSquareSum) {
  std::mt19937 random(7);
  for (std::size_t channels : CHANNEL_COUNTS) {
    for (std::size_t length : lengths(channels)) {
      SCOPED_TRACE(testing::Message() << channels << " channels, " << length << " samples");
      const auto input = int16_input(length, random);
      std::vector<std::int16_t> expected;
      std::uint64_t squares = 0;
      for (std::size_t start = 0; start < length; start += channels) {
        std::int32_t s = 0;
        // A short last frame sums only the samples it has but still divides by the full channel
        // count.
        for (std::size_t i = start; i < std::min(start + channels, length); ++i) s += input[i];
        // int32 division truncates toward zero.
        const std::int32_t m = s / static_cast<std::int32_t>(channels);
        expected.push_back(static_cast<std::int16_t>(m));
        // m × m is at most 32768² = 1073741824, which fits in an int32, and the sum is kept in a
        // uint64. That makes the expected square sum exact, so the comparison below can use
        // EXPECT_EQ.
        squares += static_cast<std::uint64_t>(m * m);
      }
      std::vector<std::int16_t> out(expected.size() + 1, 12345);  // one past the end stays untouched
      mix_down_int16(input.data(), length, channels, out.data());
      EXPECT_EQ(out.back(), 12345);
      out.pop_back();
      EXPECT_EQ(out, expected);
      EXPECT_EQ(square_sum_int16(out.data(), out.size()), static_cast<double>(squares) / (32767.0 * 32767.0));
    }
  }
}

TEST(MixDown, Float32MatchesTheFrameByFrameClampedMeanAndItsSquareSum) {
  std::mt19937 random(11);
  for (std::size_t channels : CHANNEL_COUNTS) {
    for (std::size_t length : lengths(channels)) {
      SCOPED_TRACE(testing::Message() << channels << " channels, " << length << " samples");
      const auto input = float_input(length, random);
      std::vector<std::int16_t> expected;
      double squares = 0.0;
      bool finite = true;
      for (std::size_t start = 0; start < length; start += channels) {
        float sum = 0.0f;
        for (std::size_t i = start; i < std::min(start + channels, length); ++i) sum += input[i];
        const float m = sum / static_cast<float>(channels);
        finite = finite && std::isfinite(m);
        // The square is taken from the unclamped mean in double, while the stored sample uses the
        // clamped one.
        squares += static_cast<double>(m) * m;
        // A NaN mean stores 0. Other means are clamped to [-1, 1], scaled by 32767 and truncated,
        // so -3.0 stores -32767.
        const float clamped = std::isnan(m) ? 0.0f : std::fmin(std::fmax(m, -1.0f), 1.0f);
        expected.push_back(static_cast<std::int16_t>(static_cast<std::int32_t>(clamped * 32767.0f)));
      }
      std::vector<std::int16_t> out(expected.size() + 1, 12345);
      const float q = mix_down_float32(input.data(), length, channels, out.data());
      EXPECT_EQ(out.back(), 12345);
      out.pop_back();
      EXPECT_EQ(out, expected);
      if (finite)
        EXPECT_NEAR(q, squares, 1e-5 * squares + 1e-30);
      else
        EXPECT_FALSE(std::isfinite(q) && q < 1e30f) << q;  // an infinite or NaN mean leaves no finite level
    }
  }
}

}  // namespace
}  // namespace mirelon_dalnik::audio
