/*
 * Fetches the paired account's summary from the service and turns the reply into a Me. request_me
 * sends a GET to the account path with the bearer token. It maps a transport failure, a 401, any
 * other non-2xx status, an unreadable body and a body that decode_me rejects to user texts, and
 * otherwise returns the decoded record. api_fetch_me runs request_me on the blocking pool and then
 * wipes its own copy of the token.
 */
#include "api/account.hpp"

#include "api/transcribe.hpp"
#include "config/settings.hpp"
#include "json/json.hpp"

namespace mirelon_dalnik::api {

std::string expected_me() { return "struct Me"; }

std::optional<Me> decode_me(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::nullopt;
  auto record = json::read_record(*value, expected_me(),
                                  {{"email", json::Kind::String, false},
                                   {"plan", json::Kind::String},
                                   {"planName", json::Kind::String},
                                   {"usedChars", json::Kind::Integer},
                                   {"capChars", json::Kind::Integer}});
  if (!record) return std::nullopt;
  Me me;
  // email is the one field declared not required (the false flag), so its slot may be null. The
  // other four are required and are read without a check.
  if (const json::Value* email = (*record)[0]) me.email = email->get<std::string>();
  me.plan = (*record)[1]->get<std::string>();
  me.plan_name = (*record)[2]->get<std::string>();
  me.used_chars = (*record)[3]->get<std::int64_t>();
  me.cap_chars = (*record)[4]->get<std::int64_t>();
  return me;
}

std::expected<Me, std::string> request_me(const net::HttpClient& http, std::string_view token) {
  auto request = net::http_request(http, "GET", std::string(config::API_BASE) + std::string(ME_PATH));
  auto response = net::http_send(net::with_bearer_token(std::move(request), token));
  if (!response) return std::unexpected(net::network_error_message(response.error()));
  long status = response->status();
  // The 401 check comes before the 2xx range check, so a refused token yields SIGNED_OUT, which
  // callers compare against, instead of the generic text.
  if (status == 401) return std::unexpected(std::string(SIGNED_OUT));
  if (status < 200 || status > 299) return std::unexpected(std::string(ACCOUNT_UNAVAILABLE));
  auto body = net::read_body(std::move(*response));
  if (!body) return std::unexpected(std::string(ACCOUNT_UNAVAILABLE));
  auto me = decode_me(*body);
  if (!me) return std::unexpected(std::string(ACCOUNT_UNAVAILABLE));
  return std::move(*me);
}

runtime::Task<std::expected<Me, std::string>> api_fetch_me(net::HttpClient http, std::string token) {
  auto result = co_await runtime::run_blocking([&] { return request_me(http, token); });
  // The lambda captures token by reference, so the wipe has to wait until run_blocking has
  // produced the result; wiping earlier would send a zeroed token.
  platform::secure_zero(token.data(), token.size());
  co_return result;
}

}  // namespace mirelon_dalnik::api
