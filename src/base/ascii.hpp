#pragma once
// ASCII case folding for protocol and key names, which never depends on the locale.
#include <string>
#include <string_view>

namespace mirelon_dalnik {

inline char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = lower_ascii(c);
  return lower;
}

}  // namespace mirelon_dalnik
