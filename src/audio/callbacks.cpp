#include "audio/callbacks.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "audio/mixdown.hpp"

namespace mirelon_dalnik::audio {
namespace {

template <class Sample>
void on_input(std::span<const Sample> buffer, CaptureCallbackState& state) {
  // Held for the whole buffer, level event included.
  auto samples = state.samples->lock_checked("sample buffer");
  const std::size_t channels = state.channels;
  const std::size_t frames = (buffer.size() + channels - 1) / channels;
  std::vector<std::int16_t>& out = *samples;
  const std::size_t base = out.size();
  out.resize(base + frames);
  std::int16_t* mono = out.data() + base;
  // The float level is of the unclamped means, which only the mixer sees; the 16-bit level is of
  // the stored samples, so it is taken only for a buffer whose level goes out.
  float float_squares = 0.0f;
  if constexpr (std::is_same_v<Sample, float>)
    float_squares = mix_down_float32(buffer.data(), buffer.size(), channels, mono);
  else
    mix_down_int16(buffer.data(), buffer.size(), channels, mono);
  if (state.room) state.room->follow(out.size());

  if (state.live && !state.live->load(std::memory_order_acquire)) return;
  if (state.now() - state.last_level_emit <= LEVEL_EMIT_INTERVAL) return;
  state.last_level_emit = state.now();
  std::size_t n = buffer.size() / channels;
  if (n == 0) n = 1;
  double q;
  if constexpr (std::is_same_v<Sample, float>)
    q = float_squares;
  else
    q = square_sum_int16(mono, frames);
  float level = static_cast<float>(std::sqrt(q / static_cast<double>(n)));
  if (!(level <= 1.0f)) level = 1.0f;  // above full scale, or NaN
  (void)emit_level(state.app, level);
}

}  // namespace

void on_input_int16(std::span<const std::int16_t> buffer, CaptureCallbackState& state) { on_input(buffer, state); }

void on_input_float32(std::span<const float> buffer, CaptureCallbackState& state) { on_input(buffer, state); }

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
