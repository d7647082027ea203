#include "shell/pages.hpp"

namespace mirelon_dalnik::shell {

std::optional<std::string> load_page(const PageTable&, std::string_view) { return std::nullopt; }

}  // namespace mirelon_dalnik::shell
