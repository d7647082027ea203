#pragma once
// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mirelon_dalnik {

// Calls `on_code_point` with each code point in order; false (at the first malformed sequence)
// when the text is not valid UTF-8.
template <class Sink>
bool decode_utf8(std::string_view text, Sink&& on_code_point) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    on_code_point(static_cast<char32_t>(point));
    i += length;
  }
  return true;
}

inline bool valid_utf8(std::string_view text) {
  return decode_utf8(text, [](char32_t) {});
}

}  // namespace mirelon_dalnik
