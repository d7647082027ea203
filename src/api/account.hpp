#pragma once
// The account summary request: who this computer is paired with, its plan and the month's usage.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "runtime/runtime.hpp"

namespace mirelon_dalnik::api {

inline constexpr std::string_view ME_PATH = "/api/dalnik/me";
inline constexpr std::string_view ACCOUNT_UNAVAILABLE = "Account info is unavailable right now.";

struct Me {
  std::optional<std::string> email;
  std::string plan;
  std::string plan_name;
  std::int64_t used_chars = 0;
  std::int64_t cap_chars = 0;
  bool operator==(const Me&) const = default;
};

// The reader's name for the record (it never reaches the user).
std::string expected_me();

// A reply body read by the strict record rules (counts as signed 64-bit JSON integers); none
// when it is not a Me.
std::optional<Me> decode_me(std::string_view body);

// Blocking: the Me, or SIGNED_OUT for a 401, or the user text of another failure.
std::expected<Me, std::string> request_me(const net::HttpClient& http, std::string_view token);

// The same on the blocking pool, for tasks.
runtime::Task<std::expected<Me, std::string>> api_fetch_me(net::HttpClient http, std::string token);

}  // namespace mirelon_dalnik::api
