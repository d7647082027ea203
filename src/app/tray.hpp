#pragma once
// The tray icon's states, pictures and menu.
#include <string_view>

#include "shell/shell.hpp"

namespace mirelon_dalnik::app {

inline constexpr std::string_view TRAY_ID = "dalnik";
inline constexpr std::string_view MENU_OPEN = "open";
inline constexpr std::string_view MENU_QUIT = "quit";
inline constexpr std::string_view MENU_OPEN_TEXT = "Open Mirelon Dalnik";
inline constexpr std::string_view MENU_QUIT_TEXT = "Quit";

// The state's picture, decoded anew on every call; "processing", "listening" and "attention"
// have their own, every other name shows the idle one.
shell::Image tray_icon_for_state(std::string_view state);

// Shows the state's picture in the tray icon, if there is one; never waits for the UI thread.
void set_tray_state(const shell::AppHandle& app, std::string_view state);

void on_tray_menu(const shell::AppHandle& app, const std::string& item_id);

// The tray menu's "open": shows the settings window and gives it the focus.
void show_main_window(const shell::AppHandle& app);

}  // namespace mirelon_dalnik::app
