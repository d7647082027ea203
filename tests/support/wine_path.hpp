#pragma once
// Windows tests under Wine: a Linux path (as CMake names built files) as Windows programs reach
// it, through drive Z.
#include <string>
#include <string_view>

namespace mirelon_dalnik::test {

inline std::wstring wine_path(std::string_view linux_path) {
  std::wstring path = L"Z:";
  for (char c : linux_path) path.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return path;
}

}  // namespace mirelon_dalnik::test
