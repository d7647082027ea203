#pragma once
// The one-time set-up step the shell runs on the UI thread once the windows exist.
#include <expected>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace mirelon_dalnik::app {

inline constexpr std::string_view HOTKEY_FAILED_LOG = "[dalnik] hotkey registration failed: ";

std::expected<void, std::string> setup_app(const shell::AppHandle& app);

// Keeps the settings window: a close request hides it instead.
void hide_main_on_close(const shell::Window& main_window, shell::WindowEvent& event);

}  // namespace mirelon_dalnik::app
