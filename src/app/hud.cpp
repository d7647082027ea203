/*
 * Drives the HUD window: it shortens messages, builds the state event's JSON, places the window at
 * the bottom centre of its monitor, and shows or hides it. Each take gets a number from a counter
 * in the app state. The timers carry that number and, when they fire on the UI thread, do nothing
 * once a newer take has begun. How the timers wait comes from a guarded static slot that tests may
 * fill.
 */
#include "app/hud.hpp"

#include "app/state.hpp"
#include "app/tray.hpp"
#include "base/guarded.hpp"
#include "config/app_config.hpp"
#include "json/json.hpp"

namespace mirelon_dalnik::app {

namespace {

constexpr std::string_view ELLIPSIS = "\u2026";

// UTF-8 continuation bytes have the form 10xxxxxx, so every other byte begins a character.
bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

}  // namespace

std::string shorten_hud_message(std::string_view text) {
  // The byte offset where the character after the first HUD_MESSAGE_MAX begins, if there is one.
  std::size_t end = 0, characters = 0;
  // Each starting byte is compared before it is counted. For 1001 ASCII bytes, the loop breaks at
  // end 1000, so the first 1000 bytes are kept; text of exactly 1000 characters runs to the end
  // and is returned whole.
  for (; end < text.size(); ++end)
    if (starts_character(text[end]) && characters++ == HUD_MESSAGE_MAX) break;
  if (end == text.size()) return std::string(text);
  std::string_view kept = text.substr(0, end);
  // At the last word's end when the cut falls inside a word.
  if (text[end] != ' ')
    if (auto space = kept.find_last_of(' '); space != std::string_view::npos) kept = kept.substr(0, space);
  while (!kept.empty() && kept.back() == ' ') kept.remove_suffix(1);
  std::string out(kept);
  out += ELLIPSIS;
  return out;
}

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

// Example: a 1920x1080 monitor at (0,0) with a 360x64 HUD gives x = (1920-360)/2 = 780 and y =
// 1080-64-48 = 968.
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
    // The block ends before the emit, so the prefs lock is never held while the event is sent.
    auto state_record = app_state(app);
    sounds = state_record->prefs.lock_checked("prefs")->sounds;
  }
  if (msg) *msg = shorten_hud_message(*msg);
  (void)app.emit(STATE_EVENT, hud_state_payload(state, msg, sounds));
}

void show_hud(const shell::AppHandle& app) {
  auto hud = app.window_by_label(config::HUD_WINDOW);
  if (!hud) return;
  auto monitor = hud->current_monitor();
  // When the monitor is unknown, the window is shown without being moved.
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

Guarded<TimerClock>& clock_slot() {
  static Guarded<TimerClock> slot;
  return slot;
}

// Waits on the blocking pool; a failed pool job still ends the wait.
runtime::Task<void> wait_then(std::chrono::nanoseconds duration, std::function<void()> fire) {
  try {
    co_await runtime::delay(duration);
  } catch (...) {
  }
  fire();
}

void after(std::chrono::nanoseconds duration, std::function<void()> fire) {
  // The clock is copied out under the lock, so the lock is released before the clock runs.
  TimerClock clock = *clock_slot().lock_checked("timer clock");
  if (clock)
    clock(duration, std::move(fire));
  else
    runtime::spawn_task(wait_then(duration, std::move(fire)));
}

// The end of a take's timer, on the UI thread, where presses start new takes.
void rest_if_current(const shell::AppHandle& app, std::chrono::nanoseconds duration, std::uint64_t take,
                     bool tray_too) {
  after(duration, [app, take, tray_too] {
    app.post([app, take, tray_too] {
      // A press since then has called begin_take, so this take's rest would clear a newer take's
      // HUD.
      if (app_state(app)->take.load() != take) return;
      hide_hud(app);
      if (tray_too) set_tray_state(app, "idle");
    });
  });
}

}  // namespace

void set_timer_clock(TimerClock clock) { *clock_slot().lock_checked("timer clock") = std::move(clock); }

// fetch_add returns the old value, and adding 1 gives the new one, which take.load() reads later.
std::uint64_t begin_take(const shell::AppHandle& app) { return app_state(app)->take.fetch_add(1) + 1; }

void hud_hide_timer(const shell::AppHandle& app, std::uint64_t take) {
  rest_if_current(app, PLACED_HIDE_DELAY, take, false);
}

void error_reset_timer(const shell::AppHandle& app, std::uint64_t take) {
  rest_if_current(app, ERROR_HIDE_DELAY, take, true);
}

void reset_after_mic_failure(const shell::AppHandle& app, std::uint64_t take) {
  rest_if_current(app, MIC_FAILURE_RESET_DELAY, take, true);
}

}  // namespace mirelon_dalnik::app
