#pragma once
// The road of one dictation: the hotkey handler that records while the key is held, and the task
// that transcribes the take and places the text.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fatal.hpp"
#include "net/http.hpp"
#include "platform/global_shortcut.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace mirelon_dalnik::app {

inline constexpr std::string_view NEED_LINK_EVENT = "dalnik://need-link";
inline constexpr std::string_view SIGNED_OUT_MESSAGE = "Signed out. Open Dalnik to reconnect.";
inline constexpr std::chrono::milliseconds MIN_RECORDING{300};

using HotkeyState = platform::ShortcutState;

// The one handler of the global hotkey: a press starts a recording, its release ends it. Only
// one hotkey is ever registered, so which one fired is not looked at.
void on_hotkey(const shell::AppHandle& app, const platform::Accelerator& hotkey, HotkeyState state);

// Whether a take is long enough to transcribe.
bool keep_take(std::chrono::nanoseconds held, std::size_t samples, std::uint32_t sample_rate);

// The async runtime's description of a job that failed: "the <job> failed: <its text>".
std::string job_failed(std::string_view job, const std::exception_ptr& error);

// Awaits `step`; a failure of the step itself (its pool job, the runtime) gives job_failed's text
// instead of ending the awaiting task. A fatal stop goes on unwinding.
template <class R>
runtime::Task<std::expected<R, std::string>> or_failure(const char* job, runtime::Task<R> step) {
  std::exception_ptr broke;
  try {
    co_return co_await std::move(step);
  } catch (const FatalStop&) {
    throw;
  } catch (...) {
    broke = std::current_exception();
  }
  co_return std::unexpected(job_failed(job, broke));
}

// What a press gets ready off the UI thread while the user speaks, so that the release has only
// the stop, the WAV and the send left: the device token, and an open, verified connection for
// the upload. Dropping it closes that connection unused.
struct PreparedTake {
  PreparedTake() = default;
  PreparedTake(const PreparedTake&) = delete;
  PreparedTake& operator=(const PreparedTake&) = delete;
  ~PreparedTake();

  net::EarlySend upload;
  std::mutex mutex;
  std::condition_variable changed;
  // As read_token gave it, and token_generation() just before the read.
  std::optional<std::expected<std::optional<std::string>, std::string>> token;
  std::uint64_t generation = 0;
};

// Uploads the take, places the transcript and shows the outcome; clears AppState.busy.
// `body_space` is memory for the upload that the recording prepared (audio::Take::body_space).
runtime::Task<void> finish_dictation(shell::AppHandle app, std::vector<std::int16_t> samples, std::uint32_t sample_rate,
                                     std::string body_space = {});

}  // namespace mirelon_dalnik::app
