/*
 * Looks up the AppState registered with the shell. A missing state is a fatal stop, so the lookup
 * never returns null.
 */
#include "app/state.hpp"

#include "base/fatal.hpp"
#include "shell/shell.hpp"

namespace mirelon_dalnik::app {

std::shared_ptr<AppState> app_state(const shell::AppHandle& app) {
  auto state = app.try_state<AppState>();
  if (!state) app_state_missing_abort();
  return state;
}

void app_state_missing_abort() {
  fatal("state not managed for field `state` on command `app_state`",
        "You must call `.manage()` before using this command: mirelon_dalnik::AppState");
}

}  // namespace mirelon_dalnik::app
