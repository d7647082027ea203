#pragma once
// Launch at login: whether the program starts with the user's session, and switching that on and
// off. Every error is a display text. The Windows form (Run key) is built on the registry rule of
// platform/autostart_registry.hpp; the Linux form is an XDG autostart entry (linux/).
#include <expected>
#include <string>

namespace mirelon_dalnik::platform {

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual std::expected<bool, std::string> startup_launch_enabled() = 0;
  // Registers the running executable, started without arguments.
  virtual std::expected<void, std::string> enable_startup_launch() = 0;
  // Removes the registration; an absent one is an error like any other.
  virtual std::expected<void, std::string> disable_startup_launch() = 0;
};

}  // namespace mirelon_dalnik::platform
