#pragma once
// Text at the Win32 edge: UTF-8 inside the program, UTF-16 in the W functions, and the system's
// message for an error code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirelon_dalnik::platform::windows {

// Strict conversions: invalid input gives none.
std::optional<std::wstring> to_wide(std::string_view text);
std::optional<std::string> to_utf8(std::wstring_view text);

// The system's text for `code` with the code appended, e.g. "Element not found. (error 1168)".
std::string system_error_text(std::uint32_t code);

}  // namespace mirelon_dalnik::platform::windows
