#include "platform/linux/opener_gio.hpp"

#include <gio/gio.h>

namespace mirelon_dalnik::platform {

std::expected<void, std::string> GioUrlOpener::open_in_browser(std::string_view url) {
  std::string text(url);
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string("The URL holds a NUL character."));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "The URL could not be opened.";
    if (error) g_error_free(error);
    return std::unexpected(std::move(message));
  }
  return {};
}

std::shared_ptr<UrlOpener> make_gio_url_opener() { return std::make_shared<GioUrlOpener>(); }

}  // namespace mirelon_dalnik::platform
