#pragma once
// The two system services the page commands use, added to the shell as plugins by main: launch
// at login and the URL opener. The platform objects behind them come from the backends.
#include <memory>
#include <string>
#include <string_view>

#include "platform/autostart.hpp"
#include "platform/opener.hpp"
#include "shell/shell.hpp"

namespace mirelon_dalnik::app {

inline constexpr std::string_view AUTOSTART_PLUGIN = "autostart";

class LaunchAtLoginPlugin final : public shell::Plugin {
 public:
  explicit LaunchAtLoginPlugin(std::shared_ptr<platform::LaunchAtLogin> service) : service_(std::move(service)) {}
  std::string name() const override { return std::string(AUTOSTART_PLUGIN); }
  platform::LaunchAtLogin& service() const { return *service_; }

 private:
  std::shared_ptr<platform::LaunchAtLogin> service_;
};

class UrlOpenerPlugin final : public shell::Plugin {
 public:
  explicit UrlOpenerPlugin(std::shared_ptr<platform::UrlOpener> opener) : opener_(std::move(opener)) {}
  std::string name() const override;
  // "open_url": the shell has checked the URL against the opener's scope already.
  bool on_invoke(const shell::AppHandle& app, const std::string& operation, const shell::Invocation& call) override;
  platform::UrlOpener& opener() const { return *opener_; }

 private:
  std::shared_ptr<platform::UrlOpener> opener_;
};

// The services of the running application; a lookup before main added them is fatal.
platform::LaunchAtLogin& launch_at_login(const shell::AppHandle& app);
platform::UrlOpener& url_opener(const shell::AppHandle& app);

}  // namespace mirelon_dalnik::app
