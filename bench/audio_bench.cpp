// The audio callbacks on 10 ms stereo buffers at 48 kHz, and the WAV take of a full 60 s
// recording. Counters: frames per second for the callbacks, samples per second for the WAV.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/callbacks.hpp"
#include "audio/wav.hpp"
#include "shell/headless/headless.hpp"

namespace mirelon_dalnik::audio {
namespace {

constexpr std::size_t RATE = 48000;
constexpr std::size_t FRAMES = RATE / 100;  // 10 ms
constexpr std::size_t CHANNELS = 2;
constexpr std::size_t TAKE = 60 * RATE;

shell::AppHandle bench_app() {
  static auto app = shell::Builder().build(shell::AppContext{}, std::make_unique<shell::headless::HeadlessBackend>());
  return app->handle();
}

template <class Sample>
std::vector<Sample> tone(Sample full_scale) {
  std::vector<Sample> buffer(FRAMES * CHANNELS);
  for (std::size_t i = 0; i < buffer.size(); ++i)
    buffer[i] = static_cast<Sample>(full_scale * 0.5 * std::sin(static_cast<double>(i / CHANNELS) * 0.0576));
  return buffer;
}

template <class Sample, void (*Callback)(std::span<const Sample>, CaptureCallbackState&)>
void callback(benchmark::State& bench, Sample full_scale) {
  const auto buffer = tone<Sample>(full_scale);
  CaptureCallbackState state{bench_app(), steady_now(), new_sample_buffer(), CHANNELS};
  for (auto _ : bench) {
    Callback(buffer, state);
    // A take holds at most 60 s; start again there, keeping the memory.
    auto samples = state.samples->lock_checked();
    if (samples->size() >= TAKE) samples->clear();
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * FRAMES));
}

void BM_OnInputInt16Stereo10ms(benchmark::State& bench) {
  callback<std::int16_t, on_input_int16>(bench, 32767);
}
BENCHMARK(BM_OnInputInt16Stereo10ms);

void BM_OnInputFloat32Stereo10ms(benchmark::State& bench) { callback<float, on_input_float32>(bench, 1.0f); }
BENCHMARK(BM_OnInputFloat32Stereo10ms);

void BM_EncodeWav60s48k(benchmark::State& bench) {
  std::vector<std::int16_t> samples(TAKE);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 31);
  for (auto _ : bench) {
    auto wav = encode_wav(samples, RATE);
    benchmark::DoNotOptimize(wav.data());
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * TAKE));
}
BENCHMARK(BM_EncodeWav60s48k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirelon_dalnik::audio
