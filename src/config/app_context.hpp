#pragma once
// The built-in configuration record that the shell is built from.
#include "config/app_config.hpp"
#include "shell/context.hpp"

namespace mirelon_dalnik::config {

// Builds the whole record once at start; `pages` is taken over unchanged. A built-in value that
// does not parse is fatal.
shell::AppContext build_app_context(shell::PageTable pages);

}  // namespace mirelon_dalnik::config
