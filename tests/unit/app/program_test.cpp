/*
 * Runs run_program end to end on the headless backend. Each outside piece it needs (HTTP client,
 * page table, app context, backend, plugins and the session-instance claim) is supplied through
 * ProgramParts. A Probe plugin hands the application handle to the test when plugins are
 * initialized, so a test can inspect state or end the run. The tests pin the start order:
 * preferences are read only in set-up, a second copy leaves before any backend is made, and a
 * first copy answers a new start and the uninstaller's quit. Fatal failures end the process with
 * FATAL_EXIT_CODE and one line.
 */
#include "app/program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/state.hpp"
#include "base/fatal.hpp"
#include "program_plugins.hpp"
#include "shell/headless/headless.hpp"

namespace mirelon_dalnik::app {
namespace {

// The identifier also names the folder under the configuration directory where the first test
// places prefs.json.
shell::AppContext test_context(shell::PageTable pages) {
  shell::AppContext context;
  context.pages = std::move(pages);
  context.config.identity.identifier = "io.example.program-test";
  context.config.windows = {shell::WindowDefinition{.label = "main", .url = "settings.html"},
                            shell::WindowDefinition{.label = "hud", .url = "hud.html", .visible = false}};
  return context;
}

// Sees the application before set-up runs, as every handler would.
struct Probe : shell::Plugin {
  std::function<void(const shell::AppHandle&)> on_start;
  std::string name() const override { return "probe"; }
  // initialize passes the handle straight to on_start, which each test sets.
  void initialize(const shell::AppHandle& app) override { on_start(app); }
};

// Parts for a normal start: the headless backend rooted at config_dir, an offline updater, fake
// shortcuts and the probe. Tests replace single members as needed.
ProgramParts headless_parts(const std::string& config_dir, std::shared_ptr<Probe> probe) {
  ProgramParts parts;
  parts.build_http_client = [] { return net::HttpClient{}; };
  parts.make_page_table = [] { return shell::PageTable{}; };
  parts.build_app_context = test_context;
  parts.make_backend = [config_dir] {
    return std::make_unique<shell::headless::HeadlessBackend>(shell::headless::Options{.config_dir = config_dir});
  };
  parts.make_plugins = [probe] {
    return std::vector<std::shared_ptr<shell::Plugin>>{
        testing::offline_updater(), testing::fake_shortcuts(std::make_shared<platform::FakeShortcutBackend>()), probe};
  };
  return parts;
}

TEST(Program, AppStateHoldsItsStartValuesUntilSetUpReadsThePreferences) {
  auto dir = std::filesystem::temp_directory_path() / ("program-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "io.example.program-test");
  {
    std::FILE* f = std::fopen((dir / "io.example.program-test" / "prefs.json").c_str(), "w");
    std::fputs(R"({"hotkey":"f9","sounds":false})", f);
    std::fclose(f);
  }
  auto probe = std::make_shared<Probe>();
  Prefs at_start;
  bool recording = true;
  bool busy = true;
  std::optional<shell::AppHandle> handle;
  // At plugin start the state must hold default prefs, no recording, and busy false. The flags
  // start true, so a handler that never ran fails the checks. Exit is then posted so the run ends
  // once started.
  probe->on_start = [&](const shell::AppHandle& app) {
    auto state = app_state(app);
    at_start = *state->prefs.lock_checked();
    recording = state->recording.lock_checked()->has_value();
    busy = *state->busy.lock_checked();
    // The handle is kept so the state can still be read after run_program returns.
    handle = app;
    app.post([app] { app.exit(0); });
  };
  // The program's thread becomes its UI thread.
  int code = -1;
  std::thread([&] { code = run_program(headless_parts(dir.string(), probe)); }).join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(at_start, default_prefs());
  EXPECT_FALSE(recording);
  EXPECT_FALSE(busy);
  ASSERT_TRUE(handle);
  // After the run, the state holds the file's values. So set-up read the file after the plugins
  // had been initialized.
  EXPECT_EQ(*app_state(*handle)->prefs.lock_checked(), (Prefs{"f9", false}));
  std::filesystem::remove_all(dir);
}

// The session's copy as the desktop would tell it; `started_again` is what a later start calls,
// `quit_asked` what the uninstaller sends.
struct FakeClaim : platform::InstanceClaim {
  std::mutex mutex;
  std::function<void()> handler;
  std::function<void()> quit_handler;
  void on_started_again(std::function<void()> h) override {
    std::lock_guard lock(mutex);
    handler = std::move(h);
  }
  void on_quit_asked(std::function<void()> h) override {
    std::lock_guard lock(mutex);
    quit_handler = std::move(h);
  }
  void started_again() {
    std::lock_guard lock(mutex);
    if (handler) handler();
  }
  // Calls the quit handler if one was given, and returns whether it was.
  bool quit_asked() {
    std::lock_guard lock(mutex);
    if (quit_handler) quit_handler();
    return static_cast<bool>(quit_handler);
  }
};

TEST(Program, AStartThatReachesTheRunningCopyEndsWithZeroBeforeAnyWindowOrSetUp) {
  auto probe = std::make_shared<Probe>();
  bool started = false;
  probe->on_start = [&](const shell::AppHandle&) { started = true; };
  auto parts = headless_parts("/nonexistent", probe);
  bool backend_made = false;
  // The nullptr would break the run if it were used; the flag shows the factory was never called.
  parts.make_backend = [&]() -> std::unique_ptr<shell::Backend> {
    backend_made = true;
    return nullptr;
  };
  // Role Reached: another copy already runs and was reached, so this start must end at once.
  parts.claim_session_instance = [] { return platform::SessionInstance{platform::SessionInstance::Role::Reached}; };
  int code = -1;
  std::thread([&] { code = run_program(parts); }).join();
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(backend_made);
  EXPECT_FALSE(started) << "no plugin was started, so no hotkey was registered";
}

// The program as the session's first copy, on the headless backend, started and waiting.
struct FirstCopy {
  // Blocks until the probe has the handle from the program thread and the backend reports it has
  // started. Tests therefore begin on a running program.
  FirstCopy() {
    probe->on_start = [this](const shell::AppHandle& started) { running.set_value(started); };
    auto parts = headless_parts("/nonexistent", probe);
    parts.make_backend = [this] {
      auto made = std::make_unique<shell::headless::HeadlessBackend>();
      // The backend itself goes to run_program; the test keeps only this pointer to drive and
      // inspect it.
      backend = made.get();
      return made;
    };
    // Role First with the fake claim, so the program registers its handlers on it.
    parts.claim_session_instance = [claim = claim] {
      return platform::SessionInstance{platform::SessionInstance::Role::First, claim};
    };
    program = std::thread([this, parts] { code = run_program(parts); });
    app = running.get_future().get();
    backend->wait_started();
  }

  std::shared_ptr<FakeClaim> claim = std::make_shared<FakeClaim>();
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::promise<shell::AppHandle> running;
  shell::headless::HeadlessBackend* backend = nullptr;
  int code = -1;
  std::thread program;
  std::optional<shell::AppHandle> app;
};

TEST(Program, StartingTheProgramAgainShowsAndFocusesTheHiddenSettingsWindow) {
  FirstCopy copy;
  auto& claim = copy.claim;
  auto* backend = copy.backend;
  const shell::AppHandle& app = *copy.app;
  // request_close on main must return true, and the window must then be hidden rather than gone.
  ASSERT_TRUE(backend->request_close("main")) << "closing hides the settings window";
  backend->sync();
  EXPECT_FALSE(backend->window("main").visible);
  // Calls the handler the program gave the claim, as a new start would.
  claim->started_again();
  backend->sync();
  auto main = backend->window("main");
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.focused);
  app.exit(0);
  copy.program.join();
  EXPECT_EQ(copy.code, 0);
}

TEST(Program, TheUninstallersQuitRequestEndsTheProgramAsTheTraysQuitDoes) {
  FirstCopy copy;
  auto& claim = copy.claim;
  const shell::AppHandle& app = *copy.app;
  // From another thread, as the instance window's thread asks.
  bool asked = false;
  std::thread([&] { asked = claim->quit_asked(); }).join();
  // Without a handler nothing ends the program. The test exits it with code 1 so join does not
  // wait forever, and the code check then fails too.
  if (!asked) app.exit(1);
  copy.program.join();
  EXPECT_TRUE(asked) << "the program gave the claim no quit handler";
  EXPECT_EQ(copy.code, 0);
}

TEST(ProgramDeath, ARunningCopyThatDoesNotAnswerEndsTheStartWithOneLine) {
  auto parts = headless_parts("/nonexistent", std::make_shared<Probe>());
  parts.claim_session_instance = []() -> std::expected<platform::SessionInstance, std::string> {
    return std::unexpected("the running Mirelon Dalnik did not answer: Timeout was reached");
  };
  // The claim's error must be the only output: one line with the "[dalnik] " prefix, then
  // FATAL_EXIT_CODE.
  EXPECT_EXIT(run_program(parts), ::testing::ExitedWithCode(FATAL_EXIT_CODE),
              "^\\[dalnik\\] the running Mirelon Dalnik did not answer: Timeout was reached\n$");
}

TEST(ProgramDeath, AnHttpClientThatCannotBeBuiltEndsTheProcessBeforeAnyWindow) {
  auto parts = headless_parts("/nonexistent", std::make_shared<Probe>());
  parts.build_http_client = []() -> std::expected<net::HttpClient, std::string> {
    return std::unexpected("no TLS backend");
  };
  // The backend factory writes to stderr if called, which the anchored pattern rejects. So the
  // exit must come before any backend is made.
  parts.make_backend = []() -> std::unique_ptr<shell::Backend> {
    std::fputs("backend made\n", stderr);
    return nullptr;
  };
  EXPECT_EXIT(run_program(parts), ::testing::ExitedWithCode(FATAL_EXIT_CODE), "^http client: no TLS backend\n$");
}

TEST(ProgramDeath, AContextThatFailsToBuildEndsTheProcessWithOneLine) {
  auto parts = headless_parts("/nonexistent", std::make_shared<Probe>());
  // The throw from the context builder must end the process with FATAL_EXIT_CODE, and the output
  // must contain the given text.
  parts.build_app_context = [](shell::PageTable) -> shell::AppContext { throw std::runtime_error("broken table"); };
  parts.make_backend = []() -> std::unique_ptr<shell::Backend> {
    std::fputs("backend made\n", stderr);
    return nullptr;
  };
  EXPECT_EXIT(run_program(parts), ::testing::ExitedWithCode(FATAL_EXIT_CODE), "failed to create the generated context");
}

TEST(ProgramDeath, LookingUpStateBeforeItIsRegisteredIsFatal) {
  // The builder manages no AppState, so app_state finds nothing; the fatal message must name the
  // type.
  EXPECT_EXIT(
      {
        mark_ui_thread();
        shell::Builder builder;
        auto app = builder.build(test_context({}), std::make_unique<shell::headless::HeadlessBackend>());
        app_state(app->handle());
      },
      ::testing::ExitedWithCode(FATAL_EXIT_CODE), "mirelon_dalnik::AppState");
}

}  // namespace
}  // namespace mirelon_dalnik::app
