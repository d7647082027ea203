/*
 * Backs the launch-at-login fake with one guarded state. Each of the three interface operations
 * locks it, counts itself, and returns the scripted failure before it touches the flag. The test
 * controls set or read the flag, failure and count without counting, so calls() shows only
 * interface traffic.
 */
#include "platform/fake/autostart_fake.hpp"

namespace mirelon_dalnik::platform {

std::expected<bool, std::string> FakeLaunchAtLogin::startup_launch_enabled() {
  auto state = state_.lock_checked("fake launch at login");
  ++state->calls;
  if (state->failure) return std::unexpected(*state->failure);
  return state->enabled;
}

std::expected<void, std::string> FakeLaunchAtLogin::enable_startup_launch() {
  auto state = state_.lock_checked("fake launch at login");
  ++state->calls;
  if (state->failure) return std::unexpected(*state->failure);
  state->enabled = true;
  return {};
}

std::expected<void, std::string> FakeLaunchAtLogin::disable_startup_launch() {
  auto state = state_.lock_checked("fake launch at login");
  ++state->calls;
  if (state->failure) return std::unexpected(*state->failure);
  // Checked after the scripted failure, so a set failure wins over a missing registration;
  // enabling twice needs no such check.
  if (!state->enabled) return std::unexpected(std::string(ABSENT_REGISTRATION));
  state->enabled = false;
  return {};
}

void FakeLaunchAtLogin::fail_with(std::optional<std::string> text) {
  state_.lock_checked("fake launch at login")->failure = std::move(text);
}

void FakeLaunchAtLogin::set_enabled(bool enabled) { state_.lock_checked("fake launch at login")->enabled = enabled; }

bool FakeLaunchAtLogin::enabled() { return state_.lock_checked("fake launch at login")->enabled; }

std::size_t FakeLaunchAtLogin::calls() { return state_.lock_checked("fake launch at login")->calls; }

}  // namespace mirelon_dalnik::platform
