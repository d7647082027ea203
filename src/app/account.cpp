#include "app/account.hpp"

#include "api/transcribe.hpp"
#include "app/state.hpp"
#include "app/token.hpp"
#include "json/json.hpp"

namespace mirelon_dalnik::app {
namespace {

void wipe(std::string& text) { platform::secure_zero(text.data(), text.size()); }

// Deletes the stored token only while it is still `sent`: a pairing that finished during the
// request has stored a newer one, which the refusal does not concern.
void clear_token_if_still(const std::string& sent) {
  auto stored = load_token();
  if (!stored) return;
  bool same = *stored == sent;
  wipe(*stored);
  if (same) clear_token();
}

}  // namespace

std::string me_reply(const api::Me& me) {
  nlohmann::json reply = {{"capChars", me.cap_chars},
                          {"email", me.email ? nlohmann::json(*me.email) : nlohmann::json(nullptr)},
                          {"plan", me.plan},
                          {"planName", me.plan_name},
                          {"usedChars", me.used_chars}};
  return json::dump(reply);
}

runtime::Task<CommandReply> fetch_me(shell::AppHandle app) {
  // The credential store may take seconds to answer: never on a worker.
  auto stored = co_await runtime::run_blocking([] { return read_token(); });
  // A keyring that does not answer is no sign-out.
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto& token = *stored;
  if (!token) co_return std::unexpected(std::string(api::SIGNED_OUT));
  net::HttpClient http = app_state(app)->http;
  auto me = co_await api::api_fetch_me(std::move(http), *token);
  if (!me && me.error() == api::SIGNED_OUT) co_await runtime::run_blocking([&] { clear_token_if_still(*token); });
  wipe(*token);
  if (!me) co_return std::unexpected(std::move(me.error()));
  co_return me_reply(*me);
}

}  // namespace mirelon_dalnik::app
