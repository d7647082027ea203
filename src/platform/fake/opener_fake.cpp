/*
 * Each call locks the fake's state, then records or reads the opened URLs or the failure text.
 */
#include "platform/fake/opener_fake.hpp"

namespace mirelon_dalnik::platform {

std::expected<void, std::string> FakeUrlOpener::open_in_browser(std::string_view url) {
  auto state = state_.lock_checked("fake URL opener");
  state->opened.emplace_back(url);
  if (state->failure) return std::unexpected(*state->failure);
  return {};
}

void FakeUrlOpener::fail_with(std::optional<std::string> text) {
  state_.lock_checked("fake URL opener")->failure = std::move(text);
}

// Returns a copy, so the caller reads it after the lock is gone.
std::vector<std::string> FakeUrlOpener::opened() { return state_.lock_checked("fake URL opener")->opened; }

}  // namespace mirelon_dalnik::platform
