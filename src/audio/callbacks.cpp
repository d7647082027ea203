#include "audio/callbacks.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace mirelon_dalnik::audio {
namespace {

// Mixes whole frames and then the short last one; CHANNELS 0 takes the count at run time, the
// fixed counts let the compiler divide without a division instruction. Gives the square sum.
template <std::size_t CHANNELS>
float mix_int16(const std::int16_t* in, std::size_t length, std::size_t channels, std::int16_t* out) {
  const std::size_t width = CHANNELS != 0 ? CHANNELS : channels;
  const auto divisor = static_cast<std::int32_t>(width);
  float q = 0.0f;
  std::size_t i = 0;
  for (; i + width <= length; i += width) {
    std::int32_t s = 0;
    for (std::size_t c = 0; c < width; ++c) s += in[i + c];
    const auto m = static_cast<std::int16_t>(s / divisor);
    *out++ = m;
    const float x = static_cast<float>(m) / 32767.0f;
    q += x * x;
  }
  if (i < length) {
    std::int32_t s = 0;
    for (; i < length; ++i) s += in[i];
    const auto m = static_cast<std::int16_t>(s / divisor);
    *out = m;
    const float x = static_cast<float>(m) / 32767.0f;
    q += x * x;
  }
  return q;
}

std::int16_t float_to_sample(float m) {
  if (std::isnan(m)) return 0;
  if (m > 1.0f) m = 1.0f;
  if (m < -1.0f) m = -1.0f;
  return static_cast<std::int16_t>(m * 32767.0f);
}

template <std::size_t CHANNELS>
float mix_float32(const float* in, std::size_t length, std::size_t channels, std::int16_t* out) {
  const std::size_t width = CHANNELS != 0 ? CHANNELS : channels;
  const auto c = static_cast<float>(width);
  float q = 0.0f;
  std::size_t i = 0;
  for (; i < length;) {
    const std::size_t end = i + width <= length ? i + width : length;
    float f = 0.0f;
    for (; i < end; ++i) f += in[i];
    const float m = f / c;
    q += m * m;
    *out++ = float_to_sample(m);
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
