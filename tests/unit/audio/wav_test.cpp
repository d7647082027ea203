/*
 * Checks that encode_wav writes a 44-byte little-endian RIFF/WAVE header followed by the raw
 * 16-bit samples, and that api::multipart_body wraps exactly those bytes in a single form-data
 * part. The helpers read header fields back out of the byte vector.
 */
#include "audio/wav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/transcribe.hpp"

namespace mirelon_dalnik::audio {
namespace {

// The top byte is widened to uint32 before the 24-bit shift, because a byte of 0x80 or more,
// shifted as a promoted int, would overflow the signed range.
std::uint32_t u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
std::uint16_t u16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
std::string text(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at) + 4);
}

// 12000 samples × 2 bytes is 24000 data bytes; adding the 44-byte header gives 24044, and the RIFF
// size excludes its first 8 bytes, giving 24036. The byte rate is 48000 × 2 = 96000. Sample -2
// must appear as 0xFFFE at offset 44, and the last sample must appear at 24042.
TEST(EncodeWav, TwelveThousandSamplesAt48kHzGiveTheSpecifiedHeader) {
  std::vector<std::int16_t> samples(12000, 0);
  samples[0] = -2;
  samples[11999] = 0x1234;
  const auto wav = encode_wav(samples, 48000);
  ASSERT_EQ(wav.size(), 24044u);
  EXPECT_EQ(text(wav, 0), "RIFF");
  EXPECT_EQ(u32(wav, 4), 24036u);
  EXPECT_EQ(text(wav, 8), "WAVE");
  EXPECT_EQ(text(wav, 12), "fmt ");
  EXPECT_EQ(u32(wav, 16), 16u);
  EXPECT_EQ(u16(wav, 20), 1u);
  EXPECT_EQ(u16(wav, 22), 1u);
  EXPECT_EQ(u32(wav, 24), 48000u);
  EXPECT_EQ(u32(wav, 28), 96000u);
  EXPECT_EQ(u16(wav, 32), 2u);
  EXPECT_EQ(u16(wav, 34), 16u);
  EXPECT_EQ(text(wav, 36), "data");
  EXPECT_EQ(u32(wav, 40), 24000u);
  EXPECT_EQ(u16(wav, 44), 0xFFFEu);
  EXPECT_EQ(u16(wav, 24042), 0x1234u);
}

// Framing adds 244 bytes around the WAV: 24044 + 244 = 24288, and an empty take is 44 + 244 = 288.
// These fixed sizes hold only while new_boundary returns boundaries of one length.
TEST(MultipartBody, HoldsTheWavTakeByteForByteBetweenThePartHeadAndTheClosingBoundary) {
  std::vector<std::int16_t> samples(12000);
  // The value is computed in size_t and narrowed, so the low 16 bits give a varied pattern that
  // includes negative samples.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 37 - 20000);
  const std::string boundary = api::new_boundary();
  const std::string body = api::multipart_body(boundary, samples, 48000);
  const auto wav = encode_wav(samples, 48000);
  const std::string expected = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dictation.wav\"\r\n"
                               "Content-Type: audio/wav\r\n\r\n" +
                               std::string(wav.begin(), wav.end()) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(body.size(), 24'288u);
  EXPECT_EQ(body, expected);
  EXPECT_EQ(api::multipart_body(boundary, {}, 16000).size(), 288u);
}

}  // namespace
}  // namespace mirelon_dalnik::audio
