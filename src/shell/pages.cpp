#include "shell/pages.hpp"

#include <brotli/decode.h>

#include <cstdint>
#include <memory>

namespace mirelon_dalnik::shell {

namespace {

// Decodes one complete brotli stream; none when it is damaged, cut short or followed by more bytes.
std::optional<std::string> brotli_decode(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::string page;
  std::size_t in_left = stored.size();
  const auto* in = reinterpret_cast<const std::uint8_t*>(stored.data());
  char chunk[16384];
  for (;;) {
    std::size_t out_left = sizeof chunk;
    auto* out = reinterpret_cast<std::uint8_t*>(chunk);
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &out, nullptr);
    page.append(chunk, sizeof chunk - out_left);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (in_left != 0) return std::nullopt;
        return page;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole stream was given: it is cut short
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::string> load_page(const PageTable& table, std::string_view key) {
  for (const auto& [entry_key, stored] : table.entries)
    if (entry_key == key) return brotli_decode(stored);
  return std::nullopt;
}

}  // namespace mirelon_dalnik::shell
