/*
 * Serializes mono 16-bit PCM as a 44-byte RIFF/WAVE header followed by the samples, with put_text
 * and put_le advancing one shared write cursor. encode_wav sizes a vector with wav_size and hands
 * it to write_wav.
 */
#include "audio/wav.hpp"

#include <bit>
#include <cstring>

namespace mirelon_dalnik::audio {
namespace {

void put_text(std::uint8_t*& at, const char (&text)[5]) {
  std::memcpy(at, text, 4);
  at += 4;
}

template <class Number>
void put_le(std::uint8_t*& at, Number value) {
  for (std::size_t i = 0; i < sizeof(Number); ++i) *at++ = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::uint8_t* write_wav(std::uint8_t* at, std::span<const std::int16_t> samples, std::uint32_t sample_rate) {
  const auto data_length = static_cast<std::uint32_t>(2 * samples.size());
  put_text(at, "RIFF");
  // The RIFF size counts everything after its own 8 bytes, that is 36 header bytes plus the data;
  // 100 samples give 36 + 200 = 236.
  put_le<std::uint32_t>(at, 36 + data_length);
  put_text(at, "WAVE");
  put_text(at, "fmt ");
  put_le<std::uint32_t>(at, 16);
  put_le<std::uint16_t>(at, 1);  // integer PCM
  put_le<std::uint16_t>(at, 1);  // mono
  put_le<std::uint32_t>(at, sample_rate);
  // Byte rate: one 2-byte frame per sample period, so 16000 Hz gives 32000.
  put_le<std::uint32_t>(at, sample_rate * 2);
  put_le<std::uint16_t>(at, 2);
  put_le<std::uint16_t>(at, 16);
  put_text(at, "data");
  put_le<std::uint32_t>(at, data_length);
  if constexpr (std::endian::native == std::endian::little) {
    // memcpy with a null source is undefined even for zero bytes, so an empty span skips it.
    if (!samples.empty()) std::memcpy(at, samples.data(), 2 * samples.size());
    at += 2 * samples.size();
  } else {
    for (std::int16_t sample : samples) put_le<std::uint16_t>(at, static_cast<std::uint16_t>(sample));
  }
  return at;
}

std::vector<std::uint8_t> encode_wav(std::span<const std::int16_t> samples, std::uint32_t sample_rate) {
  std::vector<std::uint8_t> wav(wav_size(samples.size()));
  write_wav(wav.data(), samples, sample_rate);
  return wav;
}

}  // namespace mirelon_dalnik::audio
