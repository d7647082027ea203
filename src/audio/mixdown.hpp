#pragma once
// The audio callbacks' inner loops: a buffer of interleaved samples mixed down to mono 16-bit
// samples, and the square sums from which a buffer's level is taken. Kept apart from the callbacks
// so that the benchmark can hold them beside a memcpy of the same bytes.
#include <cstddef>
#include <cstdint>

namespace mirelon_dalnik::audio {

// Both mixers write (length + channels - 1) / channels samples to `out`: each frame's mean, a short
// last frame still divided by the full `channels`.
// 16-bit: the frame's sum divided by `channels` toward zero.
void mix_down_int16(const std::int16_t* in, std::size_t length, std::size_t channels, std::int16_t* out);
// Float: the mean clamped to full scale, scaled by 32767 and truncated toward zero (a NaN becomes
// 0). Returns the square sum of the unclamped means.
float mix_down_float32(const float* in, std::size_t length, std::size_t channels, std::int16_t* out);

// The square sum of 16-bit samples on the full scale of 32767; exact up to the one division.
double square_sum_int16(const std::int16_t* samples, std::size_t count);

}  // namespace mirelon_dalnik::audio
