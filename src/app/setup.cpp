/*
 * Runs once at start-up. It loads the preferences into the shared state, registers their hotkey
 * (falling back to the default), starts the update check in the background, creates the tray icon
 * with its Open and Quit entries, and makes closing the settings window hide it. Only a failure to
 * create the tray icon makes set-up fail; a hotkey failure is written to stderr and set-up goes
 * on.
 */
#include "app/setup.hpp"

#include <cstdio>

#include "app/hotkey.hpp"
#include "app/prefs.hpp"
#include "app/state.hpp"
#include "app/tray.hpp"
#include "config/app_config.hpp"
#include "update/update_check.hpp"

namespace mirelon_dalnik::app {

std::expected<void, std::string> setup_app(const shell::AppHandle& app) {
  Prefs prefs = read_prefs_file(prefs_path(app));
  // The hotkey is copied before prefs is moved into the shared state.
  std::string hotkey = prefs.hotkey;
  {
    auto state = app_state(app);
    *state->prefs.lock_checked("prefs") = std::move(prefs);
  }
  // If the default hotkey also fails to register, that error is ignored.
  if (auto applied = apply_hotkey(app, hotkey); !applied) {
    std::string line = std::string(HOTKEY_FAILED_LOG) + applied.error() + "\n";
    std::fputs(line.c_str(), stderr);
    (void)apply_hotkey(app, DEFAULT_HOTKEY);
  }

  runtime::spawn_task(update::startup_update_task(app, [](const shell::AppHandle& app) { app.restart(); }));

  shell::TrayIconSpec tray{
      .id = std::string(TRAY_ID),
      .icon = tray_icon_for_state("idle"),
      .tooltip = std::string(config::PRODUCT_NAME),
      .menu = {{{std::string(MENU_OPEN), std::string(MENU_OPEN_TEXT), true, std::nullopt},
                {std::string(MENU_QUIT), std::string(MENU_QUIT_TEXT), true, std::nullopt}}},
      .menu_on_left_click = false,
      .on_menu = on_tray_menu,
  };
  if (auto icon = app.create_tray_icon(std::move(tray)); !icon) return std::unexpected(icon.error());

  if (auto main_window = app.window_by_label(config::MAIN_WINDOW)) {
    (void)main_window->on_window_event(
        [window = *main_window](shell::WindowEvent& event) { hide_main_on_close(window, event); });
  }
  return {};
}

// Close requests are cancelled and the window is hidden; all other window events pass through
// untouched.
void hide_main_on_close(const shell::Window& main_window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  (void)main_window.hide();
}

}  // namespace mirelon_dalnik::app
