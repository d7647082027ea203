#pragma once
// A URL opener for tests: records every URL it is asked to open; fails on demand.
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "platform/opener.hpp"

namespace mirelon_dalnik::platform {

class FakeUrlOpener final : public UrlOpener {
 public:
  // Records the URL, also when failing.
  std::expected<void, std::string> open_in_browser(std::string_view url) override;

  // Every later call fails with `text`, until called again with std::nullopt.
  void fail_with(std::optional<std::string> text);
  std::vector<std::string> opened();

 private:
  struct State {
    std::vector<std::string> opened;
    std::optional<std::string> failure;
  };
  Guarded<State> state_;
};

}  // namespace mirelon_dalnik::platform
