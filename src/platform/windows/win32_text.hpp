#pragma once
// Text at the Win32 edge: UTF-8 inside the program, UTF-16 in the W functions, and the system's
// message for an error code.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirelon_dalnik::platform::windows {

// Strict conversions: invalid input gives none.
std::optional<std::wstring> to_wide(std::string_view text);
std::optional<std::string> to_utf8(std::wstring_view text);

// The text of a Win32 call that fills a buffer of `units` UTF-16 units and, when it is too small,
// answers with the size it needs (its terminator included); none when the call answers 0. Asked
// again until the text fits, since it may grow between two calls.
template <class Fill>
std::optional<std::wstring> sized_text(Fill fill) {
  std::wstring buffer(261, L'\0');  // a path of MAX_PATH units and its terminator
  for (;;) {
    auto units = static_cast<std::size_t>(fill(buffer.data(), static_cast<std::uint32_t>(buffer.size())));
    if (units == 0) return std::nullopt;
    if (units < buffer.size()) {
      buffer.resize(units);
      return buffer;
    }
    buffer.resize(units);
  }
}

// The system's text for `code` with the code appended, e.g. "Element not found. (error 1168)".
std::string system_error_text(std::uint32_t code);

}  // namespace mirelon_dalnik::platform::windows
