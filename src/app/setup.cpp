#include "app/setup.hpp"

#include "app/prefs.hpp"
#include "app/state.hpp"

namespace mirelon_dalnik::app {

std::expected<void, std::string> setup_app(const shell::AppHandle& app) {
  Prefs prefs = read_prefs_file(prefs_path(app));
  {
    auto state = app_state(app);
    *state->prefs.lock_checked("prefs") = prefs;
  }
  // The hotkey, the update check and the tray join here as their services land.
  if (auto main_window = app.window_by_label("main")) {
    (void)main_window->on_window_event(
        [window = *main_window](shell::WindowEvent& event) { hide_main_on_close(window, event); });
  }
  return {};
}

void hide_main_on_close(const shell::Window& main_window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  (void)main_window.hide();
}

}  // namespace mirelon_dalnik::app
