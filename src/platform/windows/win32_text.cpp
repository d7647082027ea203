/*
 * Converts text between UTF-8 and UTF-16 with the system's strict flags, and turns a Win32 error
 * code into one line of readable text. Each conversion first asks the system for the length it
 * needs, then converts into a buffer of exactly that size.
 */
#include "platform/windows/win32_text.hpp"

#include <windows.h>

namespace mirelon_dalnik::platform::windows {

std::optional<std::wstring> to_wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  int units =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // A length of zero means the input holds an invalid sequence or the call failed, so the result
  // is none rather than a partial string.
  if (units <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), units);
  return wide;
}

std::optional<std::string> to_utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                  nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  std::string narrow(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), narrow.data(), bytes,
                      nullptr, nullptr);
  return narrow;
}

std::string system_error_text(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // FormatMessageW allocates the buffer itself; when it fails, buffer stays null and length is 0,
  // which gives an empty view.
  std::wstring_view message(buffer ? buffer : L"", length);
  // The system text ends in a line break, which is dropped so that the code can follow on the same
  // line.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.remove_suffix(1);
  std::string text = to_utf8(message).value_or("");
  if (buffer) LocalFree(buffer);
  if (text.empty()) text = "system error";
  return text + " (error " + std::to_string(code) + ")";
}

}  // namespace mirelon_dalnik::platform::windows
