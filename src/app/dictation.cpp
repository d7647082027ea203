#include "app/dictation.hpp"

#include "api/transcribe.hpp"
#include "app/hud.hpp"
#include "app/paste.hpp"
#include "app/state.hpp"
#include "app/token.hpp"
#include "app/tray.hpp"
#include "audio/recording.hpp"
#include "base/thread.hpp"
#include "config/app_config.hpp"

namespace mirelon_dalnik::app {

namespace {

// The tray and HUD of a microphone that failed; both are reset after a while.
void show_mic_failure(const shell::AppHandle& app, std::string text) {
  set_tray_state(app, "attention");
  show_hud(app);
  emit_hud_state(app, "error", std::move(text));
  spawn_thread([app] { reset_after_mic_failure(app); });
}

void press(const shell::AppHandle& app) {
  auto state = app_state(app);
  if (*state->busy.lock_checked("busy")) return;
  if (!load_token()) {
    if (auto main_window = app.window_by_label(config::MAIN_WINDOW)) {
      (void)main_window->show();
      (void)main_window->set_focus();
    }
    (void)app.emit(NEED_LINK_EVENT);
    return;
  }
  std::expected<audio::Recording, std::string> started = std::unexpected(std::string());
  {
    // Held through the microphone start, so a second press cannot start a second take.
    auto slot = state->recording.lock_checked("recording");
    if (slot->has_value()) return;
    // A stream that fails mid-take is shown at once; the samples before it are still a take.
    started = audio::start_recording(app, [app](const std::string& text) {
      set_tray_state(app, "attention");
      emit_hud_state(app, "error", text);
    });
    if (started) {
      slot->emplace(std::move(*started));
    }
  }
  if (started) {
    set_tray_state(app, "listening");
    show_hud(app);
    emit_hud_state(app, "listening", std::nullopt);
    return;
  }
  show_mic_failure(app, std::move(started.error()));
}

void release(const shell::AppHandle& app) {
  auto state = app_state(app);
  std::optional<audio::Recording> recording;
  {
    auto slot = state->recording.lock_checked("recording");
    recording.swap(*slot);
  }
  if (!recording) return;
  auto held = std::chrono::steady_clock::now() - recording->started;
  auto take = audio::stop_recording(std::move(*recording));
  if (take.error) return show_mic_failure(app, std::move(*take.error));
  if (!keep_take(held, take.samples.size(), take.sample_rate)) {
    hide_hud(app);
    set_tray_state(app, "idle");
    return;
  }
  *state->busy.lock_checked("busy") = true;
  set_tray_state(app, "processing");
  emit_hud_state(app, "placing", std::nullopt);
  runtime::spawn_task(finish_dictation(app, std::move(take.samples), take.sample_rate, std::move(take.body_space)));
}

}  // namespace

bool keep_take(std::chrono::nanoseconds held, std::size_t samples, std::uint32_t sample_rate) {
  auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(held);
  return whole_ms >= MIN_RECORDING && samples >= (sample_rate >> 2);
}

void on_hotkey(const shell::AppHandle& app, const platform::Accelerator&, HotkeyState state) {
  if (state == HotkeyState::Pressed)
    press(app);
  else
    release(app);
}

runtime::Task<void> finish_dictation(shell::AppHandle app, std::vector<std::int16_t> samples, std::uint32_t sample_rate,
                                     std::string body_space) {
  // The outcome: empty for done, else the error text.
  std::optional<std::string> failure;
  auto token = co_await runtime::run_blocking([] { return load_token(); });
  if (!token) {
    failure = std::string(api::SIGNED_OUT);
  } else {
    // The samples are written into the request as a WAV file, in one copy.
    auto http = app_state(app)->http;
    auto text = co_await api::api_request_transcription(std::move(http), std::move(*token), std::move(samples),
                                                        sample_rate, std::move(body_space));
    if (!text) {
      failure = std::move(text.error());
    } else {
      try {
        auto placed = co_await runtime::run_blocking([&] { return paste_via_clipboard(*text); });
        if (!placed) failure = std::move(placed.error());
      } catch (const std::exception& error) {
        failure = std::string("the placement job failed: ") + error.what();
      } catch (...) {
        failure = std::string("the placement job failed");
      }
    }
  }

  *app_state(app)->busy.lock_checked("busy") = false;
  if (!failure) {
    emit_hud_state(app, "placed", std::nullopt);
    set_tray_state(app, "idle");
    runtime::spawn_task(hud_hide_timer(app));
  } else if (*failure == api::SIGNED_OUT) {
    co_await runtime::run_blocking([] { clear_token(); });
    emit_hud_state(app, "error", std::string(SIGNED_OUT_MESSAGE));
    (void)app.emit(NEED_LINK_EVENT);
    set_tray_state(app, "attention");
    runtime::spawn_task(error_reset_timer(app));
  } else {
    emit_hud_state(app, "error", std::move(*failure));
    set_tray_state(app, "attention");
    runtime::spawn_task(error_reset_timer(app));
  }
}

}  // namespace mirelon_dalnik::app
