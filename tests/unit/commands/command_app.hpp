/*
 * Builds a headless shell application around the program's command handler. Its state is shared
 * with the test, and fakes stand in for the credential store, URL opener, launch at login and
 * global shortcuts. The constructor installs the fake credential store process-wide, registers the
 * plugins and dispatch_command, and adds a setup step that creates the tray icon. It then starts
 * the app in RunningApp with a temporary config folder. Tests send page calls through call() and
 * read back the prefs, the prefs file, tray pictures and the fakes' records. The destructor
 * uninstalls the store.
 */
#pragma once
// The program's command handler in a running headless application, with the services it uses
// replaced by fakes; page calls go through the shell's real page-call path.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/command_services.hpp"
#include "app/commands.hpp"
#include "app/hotkey.hpp"
#include "app/state.hpp"
#include "app/token.hpp"
#include "app/tray.hpp"
#include "json/json.hpp"
#include "platform/fake/autostart_fake.hpp"
#include "platform/fake/credentials_fake.hpp"
#include "platform/fake/global_shortcut_fake.hpp"
#include "platform/fake/opener_fake.hpp"
#include "running_app.hpp"
#include "scratch.hpp"

namespace mirelon_dalnik::app::testing {

using shell::headless::Answer;

// The two windows, version 0.1.2, and `plugins` added before the program's own services.
struct CommandAppOptions {
  std::vector<std::shared_ptr<shell::Plugin>> plugins;
  shell::AppContext context = mirelon_dalnik::testing::two_window_context();
  // Moved into the shared state before the app starts, so commands that need HTTP use it.
  net::HttpClient http;
};

class CommandApp {
 public:
  explicit CommandApp(CommandAppOptions options = {}) {
    // Installed before the app runs, so token reads and writes from commands and from store_token
    // reach the fake.
    set_credential_store(store);
    state->http = std::move(options.http);
    // The version is pinned whatever the context says, which is why get_status reports "0.1.2".
    options.context.package.version = SemVer{0, 1, 2, "", ""};
    shell::Builder builder;
    // The app manages the same AppState object the test reads through `state`.
    builder.manage(state);
    for (auto& plugin : options.plugins) builder.plugin(plugin);
    builder.plugin(std::make_shared<UrlOpenerPlugin>(opener));
    builder.plugin(std::make_shared<LaunchAtLoginPlugin>(autostart));
    // The hotkey callback does nothing; tests look only at what the fake grabbed.
    builder.plugin(make_global_shortcut_plugin(shortcuts, [](auto&&...) {}));
    builder.invoke_handler(dispatch_command);
    // A tray showing "attention", so that a change to "idle" shows.
    builder.setup([](const shell::AppHandle& app) -> std::expected<void, std::string> {
      shell::TrayIconSpec spec;
      spec.id = std::string(TRAY_ID);
      spec.icon = tray_icon_for_state("attention");
      // A failure to create the icon becomes a setup error, so the app does not start without its
      // tray.
      auto tray = app.create_tray_icon(std::move(spec));
      if (!tray) return std::unexpected(tray.error());
      return {};
    });
    shell::headless::Options headless;
    headless.config_dir = config.path().string();
    // Prefs are written under this temporary folder, as prefs_file() spells out.
    running.emplace(std::move(builder), std::move(options.context), std::move(headless));
  }
  ~CommandApp() { set_credential_store(nullptr); }

  // One page call from the settings window, answered within a generous time.
  Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    // The call comes from the "main" window, and the answer arrives through a future.
    auto answer = running->backend().invoke("main", command, std::move(args));
    // A call left unanswered records a failure and returns an empty Answer, so the test goes on to
    // report the other mismatches.
    if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << command << " was not answered";
      return {};
    }
    return answer.get();
  }

  const shell::AppHandle& app() { return running->app(); }
  // Returns a copy taken under the lock.
  Prefs prefs() { return *state->prefs.lock_checked(); }
  std::filesystem::path prefs_file() { return config.path() / "io.example.test" / "prefs.json"; }
  // Every picture the tray showed after it was made.
  std::vector<shell::Image> tray_pictures() {
    auto tray = running->backend().tray(std::string(TRAY_ID));
    // Empty when no tray with that id exists.
    return tray ? tray->pictures : std::vector<shell::Image>{};
  }
  // ASSERT here leaves only this helper, so callers go on even if the token was not stored.
  void store_token(std::string_view token) {
    auto entry = token_entry();
    ASSERT_TRUE(entry);
    ASSERT_TRUE(credential_write(*entry, token));
  }

  TempDir config;
  std::shared_ptr<platform::FakeCredentialStore> store = std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<platform::FakeShortcutBackend> shortcuts = std::make_shared<platform::FakeShortcutBackend>();
  std::shared_ptr<platform::FakeLaunchAtLogin> autostart = std::make_shared<platform::FakeLaunchAtLogin>();
  std::shared_ptr<platform::FakeUrlOpener> opener = std::make_shared<platform::FakeUrlOpener>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  // Declared last, so it is destroyed first: the app stops before the fakes and the config folder
  // go away.
  std::optional<mirelon_dalnik::testing::RunningApp> running;
};

// resolved takes raw JSON text, while rejected JSON-quotes its message, matching how a rejection's
// text is carried.
inline Answer resolved(std::string json_text) { return {true, std::move(json_text)}; }
inline Answer rejected(std::string_view text) { return {false, json::quote(text)}; }

}  // namespace mirelon_dalnik::app::testing

namespace mirelon_dalnik::shell::headless {
// Defined in Answer's namespace so that argument-dependent lookup finds them for EXPECT_EQ and
// gtest's printing.
inline bool operator==(const Answer& a, const Answer& b) { return a.ok == b.ok && a.json_text == b.json_text; }
inline void PrintTo(const Answer& answer, std::ostream* out) {
  *out << (answer.ok ? "resolved " : "rejected ") << answer.json_text;
}
}  // namespace mirelon_dalnik::shell::headless
