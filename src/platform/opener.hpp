#pragma once
// Opening a URL with the user's default handler for it (for web addresses, the default browser).
#include <expected>
#include <string>
#include <string_view>

namespace mirelon_dalnik::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // No particular program is named; the error is a display text.
  virtual std::expected<void, std::string> open_in_browser(std::string_view url) = 0;
};

}  // namespace mirelon_dalnik::platform
