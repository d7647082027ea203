#include "audio/callbacks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace mirelon_dalnik::audio {
namespace {

// Both mixers take whole frames in one loop that the compiler turns into vector code (the square
// sum is a reduction whose order may change), then the short last frame. CHANNELS 0 takes the
// count at run time; the fixed counts let the compiler divide without a division instruction.
// Each gives the buffer's square sum on the full scale of 1.0.

template <std::size_t CHANNELS>
float mix_int16(const std::int16_t* __restrict in, std::size_t length, std::size_t channels,
                std::int16_t* __restrict out) {
  const std::size_t width = CHANNELS != 0 ? CHANNELS : channels;
  const auto divisor = static_cast<std::int32_t>(width);
  const std::size_t whole = length / width;
  float q = 0.0f;
#pragma omp simd reduction(+ : q)
  for (std::size_t f = 0; f < whole; ++f) {
    std::int32_t s = 0;
    for (std::size_t c = 0; c < width; ++c) s += in[f * width + c];
    const std::int32_t m = s / divisor;  // toward zero, within 16 bits
    out[f] = static_cast<std::int16_t>(m);
    const float x = static_cast<float>(m) / 32767.0f;
    q += x * x;
  }
  if (whole * width < length) {
    std::int32_t s = 0;
    for (std::size_t i = whole * width; i < length; ++i) s += in[i];
    const std::int32_t m = s / divisor;
    out[whole] = static_cast<std::int16_t>(m);
    const float x = static_cast<float>(m) / 32767.0f;
    q += x * x;
  }
  return q;
}

// Clamped to full scale and truncated toward zero; a NaN becomes 0.
inline std::int16_t float_to_sample(float m) {
  const float clamped = std::min(std::max(m, -1.0f), 1.0f);  // a NaN stays NaN
  const float sample = clamped == clamped ? clamped * 32767.0f : 0.0f;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(sample));
}

template <std::size_t CHANNELS>
float mix_float32(const float* __restrict in, std::size_t length, std::size_t channels, std::int16_t* __restrict out) {
  const std::size_t width = CHANNELS != 0 ? CHANNELS : channels;
  const auto c = static_cast<float>(width);
  const std::size_t whole = length / width;
  float q = 0.0f;
#pragma omp simd reduction(+ : q)
  for (std::size_t f = 0; f < whole; ++f) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < width; ++k) sum += in[f * width + k];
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

template <class Sample>
using Mixer = float (*)(const Sample*, std::size_t, std::size_t, std::int16_t*);

template <class Sample>
void on_input(std::span<const Sample> buffer, CaptureCallbackState& state, Mixer<Sample> mono, Mixer<Sample> stereo,
              Mixer<Sample> any) {
  // Held for the whole buffer, level event included.
  auto samples = state.samples->lock_checked("sample buffer");
  const std::size_t channels = state.channels;
  const std::size_t frames = (buffer.size() + channels - 1) / channels;
  std::vector<std::int16_t>& out = *samples;
  const std::size_t base = out.size();
  out.resize(base + frames);
  const Mixer<Sample> mix = channels == 1 ? mono : channels == 2 ? stereo : any;
  const float q = mix(buffer.data(), buffer.size(), channels, out.data() + base);

  if (state.live && !state.live->load(std::memory_order_acquire)) return;
  if (state.now() - state.last_level_emit <= LEVEL_EMIT_INTERVAL) return;
  state.last_level_emit = state.now();
  std::size_t n = buffer.size() / channels;
  if (n == 0) n = 1;
  float level = std::sqrt(q / static_cast<float>(n));
  if (!(level <= 1.0f)) level = 1.0f;  // above full scale, or NaN
  (void)emit_level(state.app, level);
}

}  // namespace

void on_input_int16(std::span<const std::int16_t> buffer, CaptureCallbackState& state) {
  on_input<std::int16_t>(buffer, state, mix_int16<1>, mix_int16<2>, mix_int16<0>);
}

void on_input_float32(std::span<const float> buffer, CaptureCallbackState& state) {
  on_input<float>(buffer, state, mix_float32<1>, mix_float32<2>, mix_float32<0>);
}

void on_stream_error(const std::string& text) {
  std::string line(STREAM_ERROR_LINE);
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string level_json(float level) {
  if (!std::isfinite(level)) return "null";
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, level);
  std::string json(text, result.ptr);
  // A whole number keeps one decimal place, as "0.0".
  if (json.find_first_of(".e") == std::string::npos) json += ".0";
  return json;
}

shell::Result emit_level(const shell::AppHandle& app, float level) { return app.emit(LEVEL_EVENT, level_json(level)); }

}  // namespace mirelon_dalnik::audio
