/*
 * Builds and sends the two device-pairing requests and decodes their replies. Both POST a JSON
 * body to the same device URL: start expects a code and a verification URL, and poll expects a
 * status and possibly a token. A poll reply may carry the device token. decode_pair_poll therefore
 * zeros the raw body right after parsing, copies the token into SecretText, and zeros every string
 * of the parsed value before it is released. The api_ functions run the blocking requests on the
 * pool for tasks.
 */
#include "api/pairing.hpp"

#include "config/settings.hpp"
#include "json/json.hpp"

namespace mirelon_dalnik::api {
namespace {

std::string device_url() { return std::string(config::API_BASE) + std::string(DEVICE_PATH); }

// The size is read before clear, so the whole old text is zeroed. Clearing afterwards leaves an
// empty string for any later reader.
void wipe(std::string& text) {
  platform::secure_zero(text.data(), text.size());
  text.clear();
}

// Wipes every string inside the parsed reply before it is released.
void wipe_strings(json::Value& value) {
  // Strings are zeroed directly, and arrays and objects are walked element by element. Numbers,
  // booleans and null hold no text and are left alone.
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& element : value) wipe_strings(element);
  }
}

}  // namespace

nlohmann::json pair_start_request() { return {{"action", "start"}}; }

nlohmann::json pair_poll_request(std::string_view code) { return {{"action", "poll"}, {"code", code}}; }

std::string expected_pair_start() { return "struct PairStart"; }
std::string expected_pair_poll() { return "struct PairPoll"; }

std::optional<PairStart> decode_pair_start(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::nullopt;
  auto record = json::read_record(*value, expected_pair_start(),
                                  {{"code", json::Kind::String}, {"verifyUrl", json::Kind::String}});
  if (!record) return std::nullopt;
  return PairStart{(*record)[0]->get<std::string>(), (*record)[1]->get<std::string>()};
}

std::optional<PairPoll> decode_pair_poll(std::string& body) {
  auto value = json::parse_strict(body);
  // The body is wiped before the parse result is checked, so a body that fails to parse is zeroed
  // too.
  wipe(body);
  if (!value) return std::nullopt;
  std::optional<PairPoll> poll;
  if (auto record = json::read_record(*value, expected_pair_poll(),
                                      {{"status", json::Kind::String}, {"token", json::Kind::String, false}})) {
    poll.emplace();
    poll->status = (*record)[0]->get<std::string>();
    // The token is copied out of the parsed string into SecretText, whose allocator zeros on
    // release. The parsed original is wiped just below.
    if (const json::Value* token = (*record)[1]) poll->token.emplace(token->get_ref<const std::string&>());
  }
  // This runs whether or not the record matched, so a malformed reply that holds a token is still
  // zeroed.
  wipe_strings(*value);
  return poll;
}

std::expected<PairStart, std::string> request_pair_start(const net::HttpClient& http) {
  auto response =
      net::http_send(net::with_json_body(net::http_request(http, "POST", device_url()), pair_start_request()));
  if (!response) return std::unexpected(net::network_error_message(response.error()));
  long status = response->status();
  if (status < 200 || status > 299) return std::unexpected(std::string(PAIRING_UNAVAILABLE));
  auto body = net::read_body(std::move(*response));
  if (!body) return std::unexpected(std::string(PAIRING_UNAVAILABLE));
  auto start = decode_pair_start(*body);
  if (!start) return std::unexpected(std::string(PAIRING_UNAVAILABLE));
  return std::move(*start);
}

std::expected<PairPoll, std::string> request_pair_poll(const net::HttpClient& http, std::string_view code) {
  auto response =
      net::http_send(net::with_json_body(net::http_request(http, "POST", device_url()), pair_poll_request(code)));
  if (!response) return std::unexpected(net::network_error_message(response.error()));
  // The service answers a poll with its record whatever the status.
  auto body = net::read_body(std::move(*response));
  // Whatever the status, an unreadable body becomes PAIRING_UNAVAILABLE.
  if (!body) return std::unexpected(std::string(PAIRING_UNAVAILABLE));
  auto poll = decode_pair_poll(*body);
  if (!poll) return std::unexpected(std::string(PAIRING_UNAVAILABLE));
  return std::move(*poll);
}

runtime::Task<std::expected<PairStart, std::string>> api_start_pairing(net::HttpClient http) {
  // The lambda captures http by reference. That is sound because http lives in the coroutine frame
  // until the awaited job returns.
  co_return co_await runtime::run_blocking([&] { return request_pair_start(http); });
}

runtime::Task<std::expected<PairPoll, std::string>> api_poll_pairing(net::HttpClient http, std::string code) {
  co_return co_await runtime::run_blocking([&] { return request_pair_poll(http, code); });
}

}  // namespace mirelon_dalnik::api
