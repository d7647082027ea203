/*
 * Checks encode_wav by writing its bytes into a temporary folder and having soxi and sox read them
 * back: the header fields soxi reports, every sample returned as raw little-endian 16-bit, and the
 * empty take as a bare 44-byte header. Each test makes its own TempDir, which removes the folder
 * when the test ends, and run keeps only the merged output of run_shell.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "audio/wav.hpp"
#include "pulse_server.hpp"

namespace mirelon_dalnik::audio {
namespace {

using testing::run_shell;

// A temporary folder removed with the test.
struct TempDir {
  // The folder name carries only the process id; the constructor creates it.
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("wav-test-" + std::to_string(::getpid()));
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::string run(const std::string& command) { return run_shell(command).output; }

void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(EncodeWav, SoxReadsTheTakeBackSampleForSample) {
  TempDir dir;
  std::vector<std::int16_t> samples;
  // Stepping by 7919 modulo 65536 and shifting down by 32768 spreads the values over the whole
  // int16 range; i = 1 gives 7919 - 32768 = -24849. 22050 samples at 22050 Hz are one second.
  for (int i = 0; i < 22050; ++i) samples.push_back(static_cast<std::int16_t>((i * 7919) % 65536 - 32768));
  const auto wav_path = dir.path / "take.wav";
  write(wav_path, encode_wav(samples, 22050));

  const std::string path = wav_path.string();
  EXPECT_EQ(run("soxi -t '" + path + "'"), "wav\n");
  EXPECT_EQ(run("soxi -r '" + path + "'"), "22050\n");
  EXPECT_EQ(run("soxi -c '" + path + "'"), "1\n");
  EXPECT_EQ(run("soxi -b '" + path + "'"), "16\n");
  EXPECT_EQ(run("soxi -s '" + path + "'"), "22050\n");
  EXPECT_EQ(run("soxi -e '" + path + "'"), "Signed Integer PCM\n");

  // -V1 quiets sox, since run_shell merges its standard error into the returned bytes.
  const std::string raw = run("sox -V1 '" + path + "' -t raw -e signed-integer -b 16 -L -");
  ASSERT_EQ(raw.size(), 2 * samples.size());
  std::vector<std::int16_t> back(samples.size());
  // Each sample is two bytes, low byte first.
  for (std::size_t i = 0; i < back.size(); ++i)
    back[i] = static_cast<std::int16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                        static_cast<unsigned char>(raw[2 * i + 1]) << 8);
  EXPECT_EQ(back, samples);
}

TEST(EncodeWav, AnEmptyTakeIsAValidFileWithoutSamples) {
  TempDir dir;
  const auto wav = encode_wav({}, 16000);
  // 44 bytes is the header alone, with a data chunk of length zero.
  EXPECT_EQ(wav.size(), 44u);
  write(dir.path / "empty.wav", wav);
  EXPECT_EQ(run("soxi -s '" + (dir.path / "empty.wav").string() + "'"), "0\n");
}

}  // namespace
}  // namespace mirelon_dalnik::audio
