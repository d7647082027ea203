#include "app/dictation.hpp"

#include <exception>

#include "api/transcribe.hpp"
#include "app/hud.hpp"
#include "app/paste.hpp"
#include "app/state.hpp"
#include "app/token.hpp"
#include "app/tray.hpp"
#include "audio/recording.hpp"
#include "base/fatal.hpp"
#include "base/thread.hpp"
#include "config/app_config.hpp"
#include "platform/credentials.hpp"

namespace mirelon_dalnik::app {

namespace {

void ask_for_link(const shell::AppHandle& app) {
  show_main_window(app);
  (void)app.emit(NEED_LINK_EVENT);
}

// A take that could not start: its text on the HUD until the reset.
void show_start_failure(const shell::AppHandle& app, std::string message) {
  auto take = begin_take(app);
  set_tray_state(app, "attention");
  show_hud(app);
  emit_hud_state(app, "error", std::move(message));
  reset_after_mic_failure(app, take);
}

// Off the UI thread, while the user speaks: the token is read and the upload's connection opened.
void prepare_take(const shell::AppHandle& app) {
  auto state = app_state(app);
  auto prepared = std::make_shared<PreparedTake>();
  prepared->upload = api::prepare_transcription(state->http);
  // An earlier press's, whose take never got sent, goes with its connection.
  std::shared_ptr<PreparedTake> earlier = std::exchange(*state->prepared.lock_checked("prepared take"), prepared);
  earlier.reset();
  try {
    runtime::post_blocking([prepared] {
      std::uint64_t generation = token_generation();
      auto token = read_token();
      {
        std::lock_guard lock(prepared->mutex);
        prepared->generation = generation;
        prepared->token.emplace(std::move(token));
      }
      prepared->changed.notify_all();
    });
  } catch (const std::exception&) {
    // A pool that takes no job leaves it all to the release, as without a press.
    *state->prepared.lock_checked("prepared take") = nullptr;
    return;
  }
  try {
    runtime::post_blocking([upload = prepared->upload] { upload.hold(); });
  } catch (const std::exception&) {
    // Never held: the release connects by itself.
  }
}

// Starts the microphone and shows the take. A press that waited for the keyring starts it only
// while its release has not come yet.
void start_take(const shell::AppHandle& app, bool waited_for_keyring) {
  auto state = app_state(app);
  std::expected<audio::Recording, std::string> started = std::unexpected(std::string());
  {
    // Held through the microphone start, so a second press cannot start a second take.
    auto slot = state->recording.lock_checked("recording");
    if (waited_for_keyring && !state->press_waiting.exchange(false)) return;
    if (slot->has_value()) return;
    // A stream that fails mid-take is shown at once; the samples before it are still a take.
    started = audio::start_recording(app, [app](const std::string& text) {
      set_tray_state(app, "attention");
      emit_hud_state(app, "error", text);
    });
    if (started) slot->emplace(std::move(*started));
  }
  if (!started) return show_start_failure(app, std::move(started.error()));
  prepare_take(app);
  begin_take(app);
  set_tray_state(app, "listening");
  show_hud(app);
  emit_hud_state(app, "listening", std::nullopt);
}

// UI thread: the keyring's answer for a press made before it had ever answered.
void keyring_answered(const shell::AppHandle& app, std::expected<bool, std::string> stored) {
  if (stored && *stored) return start_take(app, true);
  auto state = app_state(app);
  {
    auto slot = state->recording.lock_checked("recording");
    state->press_waiting.store(false);
  }
  if (!stored) return show_start_failure(app, std::move(stored.error()));
  ask_for_link(app);
}

// The keyring has not answered since the start: ask it off the UI thread, then go on there.
void press_after_keyring_answer(const shell::AppHandle& app) {
  auto state = app_state(app);
  {
    auto slot = state->recording.lock_checked("recording");
    if (slot->has_value()) return;
    state->press_waiting.store(true);
  }
  auto job = [app] {
    std::expected<bool, std::string> stored = std::unexpected(std::string(KEYRING_NO_ANSWER));
    if (auto token = read_token()) {
      stored = token->has_value();
      if (*token) platform::secure_zero((*token)->data(), (*token)->size());
    }
    app.post([app, stored = std::move(stored)] { keyring_answered(app, stored); });
  };
  try {
    runtime::post_blocking(std::move(job));
  } catch (const std::exception&) {
    keyring_answered(app, std::unexpected(job_failed("token read", std::current_exception())));
  }
}

void press(const shell::AppHandle& app) {
  auto state = app_state(app);
  if (*state->busy.lock_checked("busy")) return;
  // The keyring's last answer, so that the UI thread never waits for it.
  switch (token_presence()) {
    case TokenPresence::absent:
      return ask_for_link(app);
    case TokenPresence::unknown:
      return press_after_keyring_answer(app);
    case TokenPresence::stored:
      return start_take(app, false);
  }
}

void release(const shell::AppHandle& app) {
  auto state = app_state(app);
  std::optional<audio::Recording> recording;
  {
    auto slot = state->recording.lock_checked("recording");
    recording.swap(*slot);
    if (!recording) state->press_waiting.store(false);
  }
  if (!recording) return;
  auto held = std::chrono::steady_clock::now() - recording->started;
  auto take = audio::stop_recording(std::move(*recording));
  bool kept = !take.error && keep_take(held, take.samples.size(), take.sample_rate);
  // A take that is not sent closes the connection its press opened.
  if (!kept) *state->prepared.lock_checked("prepared take") = nullptr;
  if (take.error) return show_start_failure(app, std::move(*take.error));
  if (!kept) {
    hide_hud(app);
    set_tray_state(app, "idle");
    return;
  }
  *state->busy.lock_checked("busy") = true;
  set_tray_state(app, "processing");
  emit_hud_state(app, "placing", std::nullopt);
  runtime::spawn_task(finish_dictation(app, std::move(take.samples), take.sample_rate, std::move(take.body_space)));
}

using TokenRead = std::expected<std::optional<std::string>, std::string>;

// The press's token, while the program has not changed the stored one since and the keyring
// answered then; none: it is to be read now. With `wait`, a read still running is waited for.
std::optional<TokenRead> token_from_press(PreparedTake& prepared, bool wait) {
  std::unique_lock lock(prepared.mutex);
  if (wait) prepared.changed.wait(lock, [&] { return prepared.token.has_value(); });
  if (!prepared.token || !*prepared.token || prepared.generation != token_generation()) return std::nullopt;
  TokenRead token = std::move(*prepared.token);
  prepared.token.reset();
  return token;
}

// Everything up to the outcome: empty for done, else the error text (SIGNED_OUT included).
runtime::Task<std::optional<std::string>> transcribe_and_place(shell::AppHandle app, std::vector<std::int16_t> samples,
                                                               std::uint32_t sample_rate, std::string body_space) {
  std::shared_ptr<PreparedTake> prepared =
      std::exchange(*app_state(app)->prepared.lock_checked("prepared take"), nullptr);
  // Read at the press, usually; the keyring is asked here only when that read is still running
  // or no longer holds.
  std::optional<TokenRead> early_token;
  if (prepared) early_token = token_from_press(*prepared, false);
  std::expected<TokenRead, std::string> token = std::unexpected(std::string());
  if (early_token) {
    token = std::move(*early_token);
  } else {
    // A plain pointer, which this frame keeps alive: GCC 12 may destroy a temporary of a co_await
    // expression twice, and a lambda holding a shared_ptr would then release it twice.
    PreparedTake* pending = prepared.get();
    token = co_await or_failure("token read", runtime::run_blocking([pending] {
                                  if (pending)
                                    if (auto read = token_from_press(*pending, true)) return std::move(*read);
                                  return read_token();
                                }));
  }
  if (!token) co_return std::move(token.error());
  // Only a keyring that answered "none" signs out; one that did not answer keeps the token.
  if (!*token) co_return std::move(token->error());
  if (!**token) co_return std::string(api::SIGNED_OUT);

  // The samples are written into the request as a WAV file, in one copy.
  auto http = app_state(app)->http;
  net::EarlySend upload;
  if (prepared) upload = prepared->upload;
  auto text = co_await or_failure(
      "upload", api::api_request_transcription(std::move(http), std::move(***token), std::move(samples), sample_rate,
                                               std::move(body_space), std::move(upload)));
  if (!text) co_return std::move(text.error());
  if (!*text) co_return std::move(text->error());

  const std::string& transcript = **text;
  auto placed = co_await or_failure("placement job",
                                    runtime::run_blocking([&transcript] { return paste_via_clipboard(transcript); }));
  if (!placed) co_return std::move(placed.error());
  if (!*placed) co_return std::move(placed->error());
  // Shown as an error would be: the user still has to paste.
  if (**placed == Placement::left_on_clipboard) co_return std::string(TRANSCRIPT_LEFT_ON_CLIPBOARD);
  co_return std::nullopt;
}

}  // namespace

PreparedTake::~PreparedTake() {
  upload.drop();
  if (token && *token && **token) platform::secure_zero((**token)->data(), (**token)->size());
}

std::string job_failed(std::string_view job, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FatalStop&) {
    throw;
  } catch (const std::exception& failure) {
    return "the " + std::string(job) + " failed: " + failure.what();
  } catch (...) {
    return "the " + std::string(job) + " failed";
  }
}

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
  auto state = app_state(app);
  // Busy keeps every press out, so this take stays the newest until busy is cleared below.
  auto take = state->take.load();
  std::optional<std::string> failure;
  bool signed_out = false;
  try {
    auto outcome = co_await or_failure(
        "transcription", transcribe_and_place(app, std::move(samples), sample_rate, std::move(body_space)));
    failure = outcome ? std::move(*outcome) : std::move(outcome.error());

    signed_out = failure && *failure == api::SIGNED_OUT;
    if (signed_out) {
      auto removed = co_await or_failure("token delete", runtime::run_blocking([] { return remove_token(); }));
      // A token that could not be deleted stays; the user is told why.
      failure = !removed ? std::move(removed.error()) : *removed ? std::string(SIGNED_OUT_MESSAGE) : removed->error();
    }
  } catch (const FatalStop&) {
    *state->busy.lock_checked("busy") = false;
    throw;
  }
  // The final state is queued for the UI thread before busy lets the next press in, so it never
  // lands on a newer take.
  if (!failure) {
    emit_hud_state(app, "placed", std::nullopt);
    set_tray_state(app, "idle");
  } else {
    emit_hud_state(app, "error", std::move(*failure));
    if (signed_out) (void)app.emit(NEED_LINK_EVENT);
    set_tray_state(app, "attention");
  }
  *state->busy.lock_checked("busy") = false;
  if (!failure)
    hud_hide_timer(app, take);
  else
    error_reset_timer(app, take);
}

}  // namespace mirelon_dalnik::app
