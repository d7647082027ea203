#pragma once
// Results as readable text, so that a failed comparison shows the error rather than bytes.
#include <expected>
#include <string>

namespace mirelon_dalnik::platform::testing_peer {

inline std::string outcome(const std::expected<void, std::string>& result) {
  return result ? "ok" : "error: " + result.error();
}
inline std::string outcome(const std::expected<std::string, std::string>& result) {
  return result ? "text: " + *result : "error: " + result.error();
}
inline std::string error(std::string_view text) { return "error: " + std::string(text); }

}  // namespace mirelon_dalnik::platform::testing_peer
