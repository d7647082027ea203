#pragma once
// The pairing requests: "start" gives a one-time code and the page where the user approves it;
// "poll" tells how far that approval is and, once it is done, hands out the device token.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "platform/credentials.hpp"
#include "runtime/runtime.hpp"

namespace mirelon_dalnik::api {

inline constexpr std::string_view DEVICE_PATH = "/api/dalnik/device";
inline constexpr std::string_view PAIRING_UNAVAILABLE = "Pairing is not available right now.";
inline constexpr std::string_view PAIR_READY = "ready";
inline constexpr std::string_view PAIR_EXPIRED = "expired";

// Text whose heap memory is wiped when released: the device token on its way to the store.
using SecretText = std::basic_string<char, std::char_traits<char>, platform::ZeroingAllocator<char>>;

struct PairStart {
  std::string code;
  std::string verify_url;
};

struct PairPoll {
  std::string status;
  std::optional<SecretText> token;  // absent and null both mean none
};

// The PairRequest bodies, keys in byte order: {"action":"start"} and {"action":"poll","code":X}.
nlohmann::json pair_start_request();
nlohmann::json pair_poll_request(std::string_view code);

// The reader's names for the two records (they never reach the user).
std::string expected_pair_start();
std::string expected_pair_poll();

// A reply body read by the strict record rules; none when it is not that record.
std::optional<PairStart> decode_pair_start(std::string_view body);
// Wipes `body` once read, since it may hold the token.
std::optional<PairPoll> decode_pair_poll(std::string& body);

// Blocking: one request each, the record or the user text of the failure.
std::expected<PairStart, std::string> request_pair_start(const net::HttpClient& http);
std::expected<PairPoll, std::string> request_pair_poll(const net::HttpClient& http, std::string_view code);

// The same on the blocking pool, for tasks.
runtime::Task<std::expected<PairStart, std::string>> api_start_pairing(net::HttpClient http);
runtime::Task<std::expected<PairPoll, std::string>> api_poll_pairing(net::HttpClient http, std::string code);

}  // namespace mirelon_dalnik::api
