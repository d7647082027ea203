#pragma once
// Opening URLs with the desktop's default handler through GIO: the handler registered for the
// URL's scheme is started with the URL as one argument, never through a shell.
#include <memory>
#include <string>
#include <vector>

#include "platform/opener.hpp"

namespace mirelon_dalnik::platform {

class GioUrlOpener final : public UrlOpener {
 public:
  // The handler starts without the variables named: settings this process gave its own libraries.
  explicit GioUrlOpener(std::vector<std::string> withheld = {}) : withheld_(std::move(withheld)) {}
  std::expected<void, std::string> open_in_browser(std::string_view url) override;

 private:
  std::vector<std::string> withheld_;
};

std::shared_ptr<UrlOpener> make_gio_url_opener(std::vector<std::string> withheld = {});

}  // namespace mirelon_dalnik::platform
