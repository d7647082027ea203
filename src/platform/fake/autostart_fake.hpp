#pragma once
// Scriptable launch at login for tests: a flag, calls counted, failures on demand.
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "platform/autostart.hpp"

namespace mirelon_dalnik::platform {

class FakeLaunchAtLogin final : public LaunchAtLogin {
 public:
  std::expected<bool, std::string> startup_launch_enabled() override;
  std::expected<void, std::string> enable_startup_launch() override;
  // Fails with `ABSENT_REGISTRATION` when nothing is registered, as the real ones do.
  std::expected<void, std::string> disable_startup_launch() override;

  static constexpr std::string_view ABSENT_REGISTRATION = "no launch-at-login registration";

  // Every later call fails with `text`, until called again with std::nullopt.
  void fail_with(std::optional<std::string> text);
  void set_enabled(bool enabled);
  bool enabled();
  std::size_t calls();

 private:
  struct State {
    bool enabled = false;
    std::optional<std::string> failure;
    std::size_t calls = 0;
  };
  Guarded<State> state_;
};

}  // namespace mirelon_dalnik::platform
