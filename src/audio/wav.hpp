#pragma once
// The take as a RIFF/WAVE file in memory: one PCM format chunk (mono, 16-bit) and one data chunk.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mirelon_dalnik::audio {

inline constexpr std::size_t WAV_HEADER_SIZE = 44;

// 44 + 2 * samples bytes.
constexpr std::size_t wav_size(std::size_t samples) { return WAV_HEADER_SIZE + 2 * samples; }

// Writes the file to `out`, which has room for wav_size(samples.size()) bytes, and gives the
// end of what was written. All numbers little-endian.
std::uint8_t* write_wav(std::uint8_t* out, std::span<const std::int16_t> samples, std::uint32_t sample_rate);

// The same file as a byte array.
std::vector<std::uint8_t> encode_wav(std::span<const std::int16_t> samples, std::uint32_t sample_rate);

}  // namespace mirelon_dalnik::audio
