#include "app/command_services.hpp"

#include "base/fatal.hpp"
#include "shell/acl.hpp"

namespace mirelon_dalnik::app {

std::string UrlOpenerPlugin::name() const { return std::string(shell::OPENER_PLUGIN); }

platform::LaunchAtLogin& launch_at_login(const shell::AppHandle& app) {
  auto plugin = app.plugin<LaunchAtLoginPlugin>();
  if (!plugin) fatal("the launch-at-login service is added at start", "it is missing");
  return plugin->service();
}

platform::UrlOpener& url_opener(const shell::AppHandle& app) {
  auto plugin = app.plugin<UrlOpenerPlugin>();
  if (!plugin) fatal("the URL opener is added at start", "it is missing");
  return plugin->opener();
}

}  // namespace mirelon_dalnik::app
