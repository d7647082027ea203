#include "audio/mixdown.hpp"

#include <algorithm>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define DALNIK_MIXDOWN_AVX2 1
#include <immintrin.h>
#endif

namespace mirelon_dalnik::audio {
namespace {

// The portable loops take whole frames in one vector loop, then the short last frame. CHANNELS 0
// takes the count at run time; a fixed count lets the compiler lay the frames out in vector lanes
// and divide without a division instruction.

template <std::size_t CHANNELS>
[[gnu::always_inline]] inline void int16_frames(const std::int16_t* __restrict in, std::size_t length,
                                                std::size_t channels, std::int16_t* __restrict out) {
  const std::size_t width = CHANNELS != 0 ? CHANNELS : channels;
  const auto divisor = static_cast<std::int32_t>(width);
  const std::size_t whole = length / width;
#pragma omp simd
  for (std::size_t f = 0; f < whole; ++f) {
    std::int32_t s = 0;
    for (std::size_t c = 0; c < width; ++c) s += in[f * width + c];
    out[f] = static_cast<std::int16_t>(s / divisor);  // toward zero, within 16 bits
  }
  if (whole * width < length) {
    std::int32_t s = 0;
    for (std::size_t i = whole * width; i < length; ++i) s += in[i];
    out[whole] = static_cast<std::int16_t>(s / divisor);
  }
}

[[gnu::always_inline]] inline void int16_portable(const std::int16_t* in, std::size_t length, std::size_t channels,
                                                  std::int16_t* out) {
  if (channels == 1) return (void)std::copy_n(in, length, out);
  if (channels == 2) return int16_frames<2>(in, length, 2, out);
  int16_frames<0>(in, length, channels, out);
}

// Each square fits 32 bits unsigned; their sum in 64 bits is exact for any buffer, so the order of
// the vector lanes' additions does not change it.
[[gnu::always_inline]] inline std::uint64_t squares_portable(const std::int16_t* samples, std::size_t count) {
  std::uint64_t sum = 0;
#pragma omp simd reduction(+ : sum)
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<std::uint32_t>(samples[i] * samples[i]);
  return sum;
}

// Clamped to full scale and truncated toward zero; a NaN becomes 0.
[[gnu::always_inline]] inline std::int16_t float_to_sample(float m) {
  const float clamped = std::min(std::max(m, -1.0f), 1.0f);  // a NaN stays NaN
  const float sample = clamped == clamped ? clamped * 32767.0f : 0.0f;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(sample));
}

template <std::size_t CHANNELS>
[[gnu::always_inline]] inline float float32_frames(const float* __restrict in, std::size_t length, std::size_t channels,
                                                   std::int16_t* __restrict out) {
  const std::size_t width = CHANNELS != 0 ? CHANNELS : channels;
  const auto c = static_cast<float>(width);
  const std::size_t whole = length / width;
  float q = 0.0f;  // a reduction: the vector lanes' order of additions may differ from the frames'
#pragma omp simd reduction(+ : q)
  for (std::size_t f = 0; f < whole; ++f) {
    float sum = in[f * width];
    for (std::size_t k = 1; k < width; ++k) sum += in[f * width + k];
    const float m = sum / c;
    q += m * m;  // unclamped
    out[f] = float_to_sample(m);
  }
  if (whole * width < length) {
    float sum = 0.0f;
    for (std::size_t i = whole * width; i < length; ++i) sum += in[i];
    const float m = sum / c;
    q += m * m;
    out[whole] = float_to_sample(m);
  }
  return q;
}

[[gnu::always_inline]] inline float float32_portable(const float* in, std::size_t length, std::size_t channels,
                                                     std::int16_t* out) {
  if (channels == 1) return float32_frames<1>(in, length, 1, out);
  if (channels == 2) return float32_frames<2>(in, length, 2, out);
  return float32_frames<0>(in, length, channels, out);
}

#ifdef DALNIK_MIXDOWN_AVX2
// On x86 the loops are also built for AVX2, twice as wide, and chosen once by what the processor
// offers. The stereo cases, which most microphones deliver, and the 16-bit squares have loops of
// their own, which the compiler does not find.
const bool HAS_AVX2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}();

// 16 frames a round: each frame's two samples summed in one 32-bit lane by a multiply-add with 1,
// halved toward zero (a negative sum gains 1 before the arithmetic shift), packed back to 16 bits
// (always in range) and put back into frame order, which the pack splits across the two halves.
[[gnu::target("avx2")]] void stereo_int16_avx2(const std::int16_t* in, std::size_t length, std::int16_t* out) {
  const __m256i ones = _mm256_set1_epi16(1);
  std::size_t f = 0;
  for (; 2 * f + 32 <= length; f += 16) {
    __m256i a = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * f)), ones);
    __m256i b = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * f + 16)), ones);
    a = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_srli_epi32(a, 31)), 1);
    b = _mm256_srai_epi32(_mm256_add_epi32(b, _mm256_srli_epi32(b, 31)), 1);
    const __m256i m = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + f), m);
  }
  int16_frames<2>(in + 2 * f, length - 2 * f, 2, out + f);
}

[[gnu::target("avx2")]] void int16_avx2(const std::int16_t* in, std::size_t length, std::size_t channels,
                                        std::int16_t* out) {
  if (channels == 2) return stereo_int16_avx2(in, length, out);
  int16_portable(in, length, channels, out);
}

// 16 samples a round: a multiply-add of the samples with themselves gives eight sums of two
// squares (each at most 2^31, so unsigned), widened into four 64-bit sums.
[[gnu::target("avx2")]] std::uint64_t squares_avx2(const std::int16_t* samples, std::size_t count) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i total = zero;
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
    const __m256i pairs = _mm256_madd_epi16(x, x);
    total = _mm256_add_epi64(total, _mm256_unpacklo_epi32(pairs, zero));
    total = _mm256_add_epi64(total, _mm256_unpackhi_epi32(pairs, zero));
  }
  alignas(32) std::uint64_t lane[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane), total);
  return lane[0] + lane[1] + lane[2] + lane[3] + squares_portable(samples + i, count - i);
}

// Eight stereo frames: the left and right samples gathered into one vector each (frames 0, 1, 4,
// 5, 2, 3, 6, 7), summed and halved, which is exact, so each lane holds its frame's own mean;
// squared into the running sums `q`; clamped (a NaN lane, which the clamp makes -1, is cleared),
// scaled and truncated to 32-bit samples.
[[gnu::target("avx2,fma")]] inline __m256i stereo_float32_eight(const float* at, __m256& q) {
  const __m256 a = _mm256_loadu_ps(at), b = _mm256_loadu_ps(at + 8);
  const __m256 m =
      _mm256_mul_ps(_mm256_add_ps(_mm256_shuffle_ps(a, b, 0x88), _mm256_shuffle_ps(a, b, 0xdd)), _mm256_set1_ps(0.5f));
  q = _mm256_fmadd_ps(m, m, q);
  const __m256 clamped = _mm256_min_ps(_mm256_max_ps(m, _mm256_set1_ps(-1.0f)), _mm256_set1_ps(1.0f));
  const __m256 number = _mm256_and_ps(clamped, _mm256_cmp_ps(m, m, _CMP_ORD_Q));
  return _mm256_cvttps_epi32(_mm256_mul_ps(number, _mm256_set1_ps(32767.0f)));
}

// 16 frames a round, packed to 16 bits and put back into frame order.
[[gnu::target("avx2,fma")]] float stereo_float32_avx2(const float* in, std::size_t length, std::int16_t* out) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  __m256 q = _mm256_setzero_ps();
  std::size_t f = 0;
  for (; 2 * f + 32 <= length; f += 16) {
    const __m256i first = stereo_float32_eight(in + 2 * f, q);
    const __m256i second = stereo_float32_eight(in + 2 * f + 16, q);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packs_epi32(first, second), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + f), packed);
  }
  alignas(32) float lane[8];
  _mm256_store_ps(lane, q);
  float sum = 0.0f;
  for (float x : lane) sum += x;
  return sum + float32_frames<2>(in + 2 * f, length - 2 * f, 2, out + f);
}

[[gnu::target("avx2,fma")]] float float32_avx2(const float* in, std::size_t length, std::size_t channels,
                                               std::int16_t* out) {
  if (channels == 2) return stereo_float32_avx2(in, length, out);
  return float32_portable(in, length, channels, out);
}
#endif

}  // namespace

void mix_down_int16(const std::int16_t* in, std::size_t length, std::size_t channels, std::int16_t* out) {
#ifdef DALNIK_MIXDOWN_AVX2
  if (HAS_AVX2) return int16_avx2(in, length, channels, out);
#endif
  int16_portable(in, length, channels, out);
}

float mix_down_float32(const float* in, std::size_t length, std::size_t channels, std::int16_t* out) {
#ifdef DALNIK_MIXDOWN_AVX2
  if (HAS_AVX2) return float32_avx2(in, length, channels, out);
#endif
  return float32_portable(in, length, channels, out);
}

double square_sum_int16(const std::int16_t* samples, std::size_t count) {
#ifdef DALNIK_MIXDOWN_AVX2
  const std::uint64_t sum = HAS_AVX2 ? squares_avx2(samples, count) : squares_portable(samples, count);
#else
  const std::uint64_t sum = squares_portable(samples, count);
#endif
  return static_cast<double>(sum) / (32767.0 * 32767.0);
}

}  // namespace mirelon_dalnik::audio
