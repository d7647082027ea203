// The audio road of one take, each beside a memcpy of the same bytes in the same process:
// - the mixdown of one 10 ms stereo buffer at 48 kHz (in cache), and the square sum of its level;
// - the whole callbacks on that buffer, with the buffer lock, the append and the clock reading;
// - the callbacks over a whole 60 s take into a fresh buffer, as a recording gets it;
// - from the stop of a 60 s recording to its request handed to the HTTP client, through the real
//   stop path (capture thread, fake device) and fresh memory.
// Every large block is a fresh mapping of the system (the allocator's mapping threshold is
// fixed), so page first touches count as they do in a take. Measure in a Release build.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "api/transcribe.hpp"
#include "audio/callbacks.hpp"
#include "audio/capture_thread.hpp"
#include "audio/mixdown.hpp"
#include "audio/recording.hpp"
#include "audio/wav.hpp"
#include "platform/fake/audio_capture_fake.hpp"
#include "shell/headless/headless.hpp"

namespace mirelon_dalnik::audio {
namespace {

constexpr std::size_t RATE = 48000;
constexpr std::size_t FRAMES = RATE / 100;  // 10 ms
constexpr std::size_t CHANNELS = 2;
constexpr std::size_t BUFFERS = 60 * 100;  // 60 s
constexpr std::size_t TAKE = BUFFERS * FRAMES;

shell::AppHandle bench_app() {
  static auto app = shell::Builder().build(shell::AppContext{}, std::make_unique<shell::headless::HeadlessBackend>());
  return app->handle();
}

// A voice-like input of `buffers` 10 ms stereo buffers: a few partials whose loudness comes and
// goes, and noise, at about half of full scale.
template <class Sample>
std::vector<Sample> voice(std::size_t buffers, double full_scale) {
  std::vector<Sample> input(buffers * FRAMES * CHANNELS);
  std::uint32_t noise = 1;
  for (std::size_t frame = 0; frame < buffers * FRAMES; ++frame) {
    const double t = static_cast<double>(frame) / RATE;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    double x =
        0.5 * std::sin(2 * M_PI * 180 * t) + 0.25 * std::sin(2 * M_PI * 720 * t) + 0.1 * std::sin(2 * M_PI * 2500 * t);
    for (std::size_t c = 0; c < CHANNELS; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const double n = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.05;
      input[frame * CHANNELS + c] = static_cast<Sample>(full_scale * 0.6 * (envelope * x + n));
    }
  }
  return input;
}

template <class Sample>
constexpr double full_scale() {
  return std::is_same_v<Sample, float> ? 1.0 : 32767.0;
}

template <class Sample>
void callback(std::span<const Sample> buffer, CaptureCallbackState& state) {
  if constexpr (std::is_same_v<Sample, float>)
    on_input_float32(buffer, state);
  else
    on_input_int16(buffer, state);
}

struct Block {
  void operator()(void* memory) const { std::free(memory); }
};
std::unique_ptr<char, Block> fresh(std::size_t bytes) {
  return std::unique_ptr<char, Block>(static_cast<char*>(std::malloc(bytes)));
}

// The mixdown loops alone on one 10 ms buffer, in cache; the float mixer gives the square sum of
// its level on the way.
template <class Sample>
void BM_MixDown10ms(benchmark::State& bench) {
  const auto buffer = voice<Sample>(1, full_scale<Sample>());
  std::vector<std::int16_t> mono(FRAMES);
  for (auto _ : bench) {
    if constexpr (std::is_same_v<Sample, float>)
      benchmark::DoNotOptimize(mix_down_float32(buffer.data(), buffer.size(), CHANNELS, mono.data()));
    else
      mix_down_int16(buffer.data(), buffer.size(), CHANNELS, mono.data());
    benchmark::ClobberMemory();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * buffer.size() * sizeof(Sample)));
}
BENCHMARK(BM_MixDown10ms<std::int16_t>)->Name("BM_MixDown10msInt16Stereo");
BENCHMARK(BM_MixDown10ms<float>)->Name("BM_MixDown10msFloat32Stereo");

// The 16-bit level's square sum over the 10 ms of mono samples, beside a memcpy of those bytes;
// it is taken only for a buffer whose level goes out, at most every 66 ms.
void BM_Level10msInt16(benchmark::State& bench) {
  auto mono = voice<std::int16_t>(1, 32767.0);
  mono.resize(FRAMES);
  for (auto _ : bench) benchmark::DoNotOptimize(square_sum_int16(mono.data(), mono.size()));
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * mono.size() * sizeof(std::int16_t)));
}
BENCHMARK(BM_Level10msInt16);

void BM_Memcpy10msInt16Mono(benchmark::State& bench) {
  const auto mono = voice<std::int16_t>(1, 32767.0);
  std::vector<std::int16_t> copy(FRAMES);
  for (auto _ : bench) {
    std::memcpy(copy.data(), mono.data(), FRAMES * sizeof(std::int16_t));
    benchmark::ClobberMemory();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * FRAMES * sizeof(std::int16_t)));
}
BENCHMARK(BM_Memcpy10msInt16Mono);

// One 10 ms buffer, in cache; the buffer is emptied every 60 s, keeping its memory.
template <class Sample>
void BM_Callback10ms(benchmark::State& bench) {
  const auto buffer = voice<Sample>(1, full_scale<Sample>());
  CaptureCallbackState state{bench_app(), steady_now(), new_sample_buffer(), CHANNELS};
  state.samples->lock_checked()->reserve(TAKE);
  for (auto _ : bench) {
    callback<Sample>(buffer, state);
    auto samples = state.samples->lock_checked();
    if (samples->size() >= TAKE) samples->clear();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * buffer.size() * sizeof(Sample)));
}
BENCHMARK(BM_Callback10ms<std::int16_t>)->Name("BM_Callback10msInt16Stereo");
BENCHMARK(BM_Callback10ms<float>)->Name("BM_Callback10msFloat32Stereo");

template <class Sample>
void BM_Memcpy10ms(benchmark::State& bench) {
  const auto buffer = voice<Sample>(1, full_scale<Sample>());
  std::vector<Sample> copy(buffer.size());
  for (auto _ : bench) {
    std::memcpy(copy.data(), buffer.data(), buffer.size() * sizeof(Sample));
    benchmark::ClobberMemory();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * buffer.size() * sizeof(Sample)));
}
BENCHMARK(BM_Memcpy10ms<std::int16_t>)->Name("BM_Memcpy10msInt16Stereo");
BENCHMARK(BM_Memcpy10ms<float>)->Name("BM_Memcpy10msFloat32Stereo");

// A whole take, buffer by buffer, into a fresh SampleBuffer reserved as a recording reserves it.
template <class Sample>
void BM_CallbackTake60s(benchmark::State& bench) {
  const auto input = voice<Sample>(BUFFERS, full_scale<Sample>());
  std::vector<double> each_us;  // every callback on its own, the clock readings included
  each_us.reserve(BUFFERS);
  double slowest_us = 0.0, p999_us = 0.0;
  for (auto _ : bench) {
    CaptureCallbackState state{bench_app(), steady_now(), new_sample_buffer(), CHANNELS};
    state.samples->lock_checked()->reserve(RATE * SAMPLE_RESERVE.count());
    each_us.clear();
    for (std::size_t i = 0; i < BUFFERS; ++i) {
      const auto begun = std::chrono::steady_clock::now();
      callback<Sample>(std::span<const Sample>(input).subspan(i * FRAMES * CHANNELS, FRAMES * CHANNELS), state);
      each_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun).count());
    }
    benchmark::DoNotOptimize(state.samples->lock_checked()->data());
    bench.PauseTiming();
    state.samples.reset();
    std::sort(each_us.begin(), each_us.end());
    slowest_us = std::max(slowest_us, each_us.back());
    p999_us = std::max(p999_us, each_us[each_us.size() * 999 / 1000]);
    bench.ResumeTiming();
  }
  // The slowest callback of any take, and the slowest but one in a thousand.
  bench.counters["slowest_us"] = slowest_us;
  bench.counters["p999_us"] = p999_us;
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * input.size() * sizeof(Sample)));
}
BENCHMARK(BM_CallbackTake60s<std::int16_t>)->Name("BM_CallbackTake60sInt16Stereo")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallbackTake60s<float>)->Name("BM_CallbackTake60sFloat32Stereo")->Unit(benchmark::kMillisecond);

// The same input bytes copied buffer by buffer into a fresh block.
template <class Sample>
void BM_MemcpyTake60s(benchmark::State& bench) {
  const auto input = voice<Sample>(BUFFERS, full_scale<Sample>());
  const std::size_t bytes = FRAMES * CHANNELS * sizeof(Sample);
  for (auto _ : bench) {
    auto copy = fresh(input.size() * sizeof(Sample));
    for (std::size_t i = 0; i < BUFFERS; ++i)
      std::memcpy(copy.get() + i * bytes, reinterpret_cast<const char*>(input.data()) + i * bytes, bytes);
    benchmark::DoNotOptimize(copy.get());
    bench.PauseTiming();
    copy.reset();
    bench.ResumeTiming();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * input.size() * sizeof(Sample)));
}
BENCHMARK(BM_MemcpyTake60s<std::int16_t>)->Name("BM_MemcpyTake60sInt16Stereo")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyTake60s<float>)->Name("BM_MemcpyTake60sFloat32Stereo")->Unit(benchmark::kMillisecond);

// A recording on the fake capture service fed with the first `buffers` of `input`; none when it
// did not start.
std::optional<Recording> recording_of(platform::FakeCaptureService& service, std::span<const std::int16_t> input,
                                      std::size_t buffers) {
  auto recording = start_recording(bench_app());
  if (!recording || !service.wait_running(std::chrono::seconds(10))) return std::nullopt;
  for (std::size_t i = 0; i < buffers; ++i) service.feed_int16(input.subspan(i * FRAMES * CHANNELS, FRAMES * CHANNELS));
  return std::move(*recording);
}

// From the stop of a recording holding 60 s to the request handed to the HTTP client.
void BM_ReleaseToRequest60s48k(benchmark::State& bench) {
  auto service = std::make_shared<platform::FakeCaptureService>(
      platform::FakeCaptureScript{.format = platform::CaptureFormat{CHANNELS, RATE, platform::SampleKind::I16}});
  set_capture_service(service);
  const auto input = voice<std::int16_t>(BUFFERS, 32767.0);
  const net::HttpClient client;
  std::vector<double> stop_ms, request_ms;
  for (auto _ : bench) {
    bench.PauseTiming();
    auto recording = recording_of(*service, input, BUFFERS);
    if (!recording) {
      bench.SkipWithError("the recording did not start");
      break;
    }
    bench.ResumeTiming();

    const auto begun = std::chrono::steady_clock::now();
    Take take = stop_recording(std::move(*recording));
    const auto stopped = std::chrono::steady_clock::now();
    auto request =
        api::transcription_request(client, "device-token", take.samples, take.sample_rate, std::move(take.body_space));
    std::vector<std::int16_t>().swap(take.samples);
    benchmark::DoNotOptimize(request.body->data());
    stop_ms.push_back(std::chrono::duration<double, std::milli>(stopped - begun).count());
    request_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped).count());

    bench.PauseTiming();
    request = {};
    bench.ResumeTiming();
  }
  // The two parts of the road, each as its median over the takes in milliseconds (the time
  // columns are means, which a loaded machine's preemptions pull up).
  for (auto* part : {&stop_ms, &request_ms}) std::sort(part->begin(), part->end());
  if (!stop_ms.empty()) {
    bench.counters["stop_ms"] = stop_ms[stop_ms.size() / 2];
    bench.counters["request_ms"] = request_ms[request_ms.size() / 2];
  }
  set_capture_service(nullptr);
}
BENCHMARK(BM_ReleaseToRequest60s48k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The page faults of one take from its start to its stop, by length: the samples and the upload's
// memory both grow with the take.
void BM_TakeFaults(benchmark::State& bench) {
  auto service = std::make_shared<platform::FakeCaptureService>(
      platform::FakeCaptureScript{.format = platform::CaptureFormat{CHANNELS, RATE, platform::SampleKind::I16}});
  set_capture_service(service);
  const std::size_t buffers = static_cast<std::size_t>(bench.range(0)) / 10;
  const auto input = voice<std::int16_t>(buffers, 32767.0);
  std::vector<double> faults;
  for (auto _ : bench) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto recording = recording_of(*service, input, buffers);
    if (!recording) {
      bench.SkipWithError("the recording did not start");
      break;
    }
    Take take = stop_recording(std::move(*recording));
    getrusage(RUSAGE_SELF, &after);
    faults.push_back(static_cast<double>(after.ru_minflt - before.ru_minflt));
    benchmark::DoNotOptimize(take.body_space.data());
  }
  std::sort(faults.begin(), faults.end());
  if (!faults.empty()) bench.counters["faults"] = faults[faults.size() / 2];
  set_capture_service(nullptr);
}
BENCHMARK(BM_TakeFaults)->ArgName("take_ms")->Arg(2500)->Arg(60000)->Iterations(10)->Unit(benchmark::kMillisecond);

// A memcpy of the take's 5.76 MB into a fresh block.
void BM_MemcpyWav60s48k(benchmark::State& bench) {
  std::vector<std::int16_t> samples(TAKE, 1);
  const std::size_t bytes = wav_size(TAKE);
  std::vector<double> copy_ms;
  for (auto _ : bench) {
    const auto begun = std::chrono::steady_clock::now();
    auto copy = fresh(bytes);
    std::memcpy(copy.get(), samples.data(), 2 * TAKE);
    benchmark::DoNotOptimize(copy.get());
    copy_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
    bench.PauseTiming();
    copy.reset();
    bench.ResumeTiming();
  }
  std::sort(copy_ms.begin(), copy_ms.end());
  if (!copy_ms.empty()) bench.counters["copy_ms"] = copy_ms[copy_ms.size() / 2];
}
BENCHMARK(BM_MemcpyWav60s48k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mirelon_dalnik::audio

int main(int argc, char** argv) {
  // A fixed threshold: blocks of a take are fresh mappings, not a reused heap block.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
