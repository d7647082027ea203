/*
 * Turns the pairing service's answers into JSON replies for the settings page. When a poll reports
 * ready with a token, the token is stored in the credential store on the blocking pool before the
 * status is returned.
 */
#include "app/pairing.hpp"

#include "api/pairing.hpp"
#include "app/state.hpp"
#include "app/token.hpp"
#include "app/tray.hpp"
#include "json/json.hpp"

namespace mirelon_dalnik::app {

runtime::Task<CommandReply> start_pairing(shell::AppHandle app) {
  net::HttpClient http = app_state(app)->http;
  auto start = co_await api::api_start_pairing(std::move(http));
  if (!start) co_return std::unexpected(std::move(start.error()));
  nlohmann::json reply = {{"code", start->code}, {"verifyUrl", start->verify_url}};
  co_return json::dump(reply);
}

runtime::Task<CommandReply> poll_pairing(shell::AppHandle app, std::string code) {
  net::HttpClient http = app_state(app)->http;
  auto poll = co_await api::api_poll_pairing(std::move(http), std::move(code));
  if (!poll) co_return std::unexpected(std::move(poll.error()));
  // A ready status that carries no token stores nothing, and the status is still reported.
  if (poll->status == api::PAIR_READY && poll->token) {
    auto stored = co_await runtime::run_blocking([&]() -> std::expected<void, std::string> {
      auto entry = token_entry();
      if (!entry) return std::unexpected(std::move(entry.error()));
      return credential_write(*entry, *poll->token);
    });
    // If the token cannot be stored, the reply is the store's error instead of the status, and the
    // tray is left unchanged.
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    set_tray_state(app, "idle");
  }
  co_return json::quote(poll->status);
}

}  // namespace mirelon_dalnik::app
