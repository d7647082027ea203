#pragma once
// The take as a RIFF/WAVE file in memory: one PCM format chunk (mono, 16-bit) and one data chunk.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mirelon_dalnik::audio {

inline constexpr std::size_t WAV_HEADER_SIZE = 44;

// 44 + 2 * samples.size() bytes, all numbers little-endian.
std::vector<std::uint8_t> encode_wav(std::span<const std::int16_t> samples, std::uint32_t sample_rate);

}  // namespace mirelon_dalnik::audio
