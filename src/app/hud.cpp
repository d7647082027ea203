#include "app/hud.hpp"

#include "app/state.hpp"
#include "app/tray.hpp"
#include "config/app_config.hpp"
#include "json/json.hpp"

namespace mirelon_dalnik::app {

std::string hud_state_payload(std::string_view state, const std::optional<std::string>& msg, bool sounds) {
  std::string out = "{\"state\":";
  json::write_string(out, state);
  out += ",\"msg\":";
  if (msg)
    json::write_string(out, *msg);
  else
    out += "null";
  out += sounds ? ",\"sounds\":true}" : ",\"sounds\":false}";
  return out;
}

shell::PhysicalPosition hud_position(const shell::Monitor& monitor, shell::PhysicalSize hud) {
  auto w = static_cast<std::int32_t>(hud.width);
  auto h = static_cast<std::int32_t>(hud.height);
  auto mw = static_cast<std::int32_t>(monitor.size.width);
  auto mh = static_cast<std::int32_t>(monitor.size.height);
  // Integer division truncates toward zero, also for a HUD wider than its monitor.
  return {monitor.position.x + (mw - w) / 2, monitor.position.y + mh - h - HUD_BOTTOM_MARGIN};
}

void emit_hud_state(const shell::AppHandle& app, std::string_view state, std::optional<std::string> msg) {
  bool sounds;
  {
    auto state_record = app_state(app);
    sounds = state_record->prefs.lock_checked("prefs")->sounds;
  }
  (void)app.emit(STATE_EVENT, hud_state_payload(state, msg, sounds));
}

void show_hud(const shell::AppHandle& app) {
  auto hud = app.window_by_label(config::HUD_WINDOW);
  if (!hud) return;
  auto monitor = hud->current_monitor();
  if (monitor && *monitor) {
    auto size = hud->outer_size();
    (void)hud->set_position(hud_position(**monitor, size ? *size : HUD_ASSUMED_SIZE));
  }
  (void)hud->show();
}

void hide_hud(const shell::AppHandle& app) {
  if (auto hud = app.window_by_label(config::HUD_WINDOW)) (void)hud->hide();
}

namespace {
// Waits on the blocking pool; a failed pool job still ends the wait.
runtime::Task<void> timer_delay(std::chrono::nanoseconds duration) {
  try {
    co_await runtime::delay(duration);
  } catch (...) {
  }
}
}  // namespace

runtime::Task<void> hud_hide_timer(shell::AppHandle app) {
  co_await timer_delay(PLACED_HIDE_DELAY);
  hide_hud(app);
}

runtime::Task<void> error_reset_timer(shell::AppHandle app) {
  co_await timer_delay(ERROR_HIDE_DELAY);
  hide_hud(app);
  set_tray_state(app, "idle");
}

void reset_after_mic_failure(shell::AppHandle app) {
  runtime::sleep_for(MIC_FAILURE_RESET_DELAY);
  hide_hud(app);
  set_tray_state(app, "idle");
}

}  // namespace mirelon_dalnik::app
