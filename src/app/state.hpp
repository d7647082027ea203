#pragma once
// AppState: the one record shared by every handler, task and thread.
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

struct AppState {
  net::HttpClient http;
  Guarded<std::optional<audio::Recording>> recording;
  Guarded<Prefs> prefs{default_prefs()};
  Guarded<bool> busy{false};
};

// The registered AppState; absent is fatal (app_state_missing_abort).
std::shared_ptr<AppState> app_state(const shell::AppHandle& app);
[[noreturn]] void app_state_missing_abort();

}  // namespace mirelon_dalnik::app
