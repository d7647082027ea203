#include "platform/linux/opener_gio.hpp"

#include <gio/gio.h>

namespace mirelon_dalnik::platform {

std::expected<void, std::string> GioUrlOpener::open_in_browser(std::string_view url) {
  std::string text(url);
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string("The URL holds a NUL character."));
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& name : withheld_) g_app_launch_context_unsetenv(context, name.c_str());
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(text.c_str(), context, &error);
  g_object_unref(context);
  if (!launched) {
    std::string message = error ? error->message : "The URL could not be opened.";
    if (error) g_error_free(error);
    return std::unexpected(std::move(message));
  }
  return {};
}

std::shared_ptr<UrlOpener> make_gio_url_opener(std::vector<std::string> withheld) {
  return std::make_shared<GioUrlOpener>(std::move(withheld));
}

}  // namespace mirelon_dalnik::platform
