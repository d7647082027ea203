#pragma once
// Opening URLs with the desktop's default handler through GIO: the handler registered for the
// URL's scheme is started with the URL as one argument, never through a shell.
#include <memory>

#include "platform/opener.hpp"

namespace mirelon_dalnik::platform {

class GioUrlOpener final : public UrlOpener {
 public:
  std::expected<void, std::string> open_in_browser(std::string_view url) override;
};

std::shared_ptr<UrlOpener> make_gio_url_opener();

}  // namespace mirelon_dalnik::platform
