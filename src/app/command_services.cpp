/*
 * Gives the URL opener plugin its one operation and lets code find the two service plugins on a
 * running app. on_invoke handles only "open_url". It rejects a missing or non-string url with the
 * shell's argument wording, then resolves null or rejects with the opener's error. Each lookup
 * ends the program through fatal when its plugin is absent.
 */
#include "app/command_services.hpp"

#include "base/fatal.hpp"
#include "shell/acl.hpp"

namespace mirelon_dalnik::app {

std::string UrlOpenerPlugin::name() const { return std::string(shell::OPENER_PLUGIN); }

bool UrlOpenerPlugin::on_invoke(const shell::AppHandle&, const std::string& operation, const shell::Invocation& call) {
  // false means the operation is not handled here. Every true return means the call has been
  // answered.
  if (operation != "open_url") return false;
  auto url = call.args().find("url");
  if (url == call.args().end() || !url->is_string()) {
    call.reject("invalid args `url` for command `open_url`: expected a string");
    return true;
  }
  if (auto opened = opener_->open_in_browser(url->get_ref<const std::string&>()); !opened)
    call.reject(opened.error());
  else
    call.resolve("null");
  return true;
}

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
