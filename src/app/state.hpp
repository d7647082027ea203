#pragma once
// AppState: the one record shared by every handler, task and thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/prefs.hpp"
#include "audio/recording.hpp"
#include "base/guarded.hpp"
#include "net/http.hpp"

namespace mirelon_dalnik::shell {
class AppHandle;
}

namespace mirelon_dalnik::app {

struct PreparedTake;  // app/dictation.hpp

struct AppState {
  net::HttpClient http;
  Guarded<std::optional<audio::Recording>> recording;
  Guarded<Prefs> prefs{default_prefs()};
  Guarded<bool> busy{false};
  // The number of the newest take: every press that shows the HUD starts a new one, on the UI
  // thread. A timer acts only while its take is still this one, checked on the UI thread, so the
  // timer of an ended take never touches a newer one.
  std::atomic<std::uint64_t> take{0};
  // A press that waits for the keyring's first answer and whose release has not come yet.
  // Changed only while the recording lock is held.
  std::atomic<bool> press_waiting{false};
  // What the press of the take in the slot got ready while the user speaks; its release takes it.
  Guarded<std::shared_ptr<PreparedTake>> prepared;
};

// The registered AppState; absent is fatal (app_state_missing_abort).
std::shared_ptr<AppState> app_state(const shell::AppHandle& app);
[[noreturn]] void app_state_missing_abort();

}  // namespace mirelon_dalnik::app
