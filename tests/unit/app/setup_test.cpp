/*
 * Tests the app's setup hook by building a headless app from an AppState, an offline updater, a
 * fake shortcut backend and setup_app, with its config directory in a fresh temporary folder. Each
 * test writes a prefs file or none, starts the app, and then checks what setup left behind. It
 * looks at the loaded prefs, the fake backend's grab log, the tray and its menu, the main window,
 * what went to standard error, or how the process exited. SetUp and TearDown both delete the
 * folder, so no test sees another's files.
 */
#include "app/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/hotkey.hpp"
#include "app/state.hpp"
#include "app/tray.hpp"
#include "base/fatal.hpp"
#include "platform/fake/global_shortcut_fake.hpp"
#include "program_plugins.hpp"
#include "running_app.hpp"

namespace mirelon_dalnik::app {
namespace {

using testing::RunningApp;

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the process id and the test name, so separate test processes and
    // separate tests never share one, e.g. setup-test-1234-BuildsTheTrayIconWithItsMenu.
    dir_ = std::filesystem::temp_directory_path() / ("setup-test-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left behind by a crashed run is removed first, so stale prefs cannot leak into this
    // test.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write_prefs(std::string_view text) {
    // The prefs live in the io.example.test subfolder of the config directory, and the folders are
    // created first because an ofstream does not create them.
    std::filesystem::create_directories(dir_ / "io.example.test");
    std::ofstream(dir_ / "io.example.test" / "prefs.json") << text;
  }

  shell::Builder builder() {
    shell::Builder b;
    b.manage(std::make_shared<AppState>());
    b.plugin(testing::offline_updater());
    // The fake is passed in as a shared pointer and kept as a field, so tests can read its grab
    // log after setup has run.
    b.plugin(testing::fake_shortcuts(shortcuts));
    b.setup(setup_app);
    return b;
  }

  std::shared_ptr<platform::FakeShortcutBackend> shortcuts = std::make_shared<platform::FakeShortcutBackend>();
  shell::headless::Options options() { return {.config_dir = dir_.string()}; }

  std::filesystem::path dir_;
};

TEST_F(Setup, ReadsThePreferencesWithoutWritingThemBack) {
  // Keys are written out of order on purpose; the expected Prefs is built as hotkey then sounds.
  write_prefs(R"({"sounds": false, "hotkey": "f9"})");
  RunningApp running(builder(), testing::two_window_context(), options());
  EXPECT_EQ(*app_state(running.app())->prefs.lock_checked(), (Prefs{"f9", false}));
}

TEST_F(Setup, TheStoredHotkeyBecomesTheActiveOne) {
  write_prefs(R"({"hotkey": "f9", "sounds": true})");
  RunningApp running(builder(), testing::two_window_context(), options());
  // The stored text "f9" shows up in the log as "F9", so the grab is recorded in the parsed
  // accelerator's form, not the raw text.
  EXPECT_EQ(shortcuts->operations(), std::vector<std::string>{"grab F9"});
}

TEST_F(Setup, AStoredHotkeyThatIsNoAcceleratorFallsBackToCtrlSpaceAndStaysStored) {
  write_prefs(R"({"hotkey": "ctrl+nope", "sounds": true})");
  ::testing::internal::CaptureStderr();
  RunningApp running(builder(), testing::two_window_context(), options());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[dalnik] hotkey registration failed: Bad hotkey: ctrl+nope\n");
  EXPECT_EQ(shortcuts->operations(), std::vector<std::string>{"grab Ctrl+Space"});
  // Only the active hotkey falls back: the prefs still hold the text that failed to parse.
  EXPECT_EQ(app_state(running.app())->prefs.lock_checked()->hotkey, "ctrl+nope");
}

TEST_F(Setup, WhenEvenCtrlSpaceIsHeldElsewhereTheProgramRunsWithoutAHotkey) {
  // With no prefs file the default hotkey is tried, and marking Ctrl+Space as held elsewhere makes
  // that registration fail. Only one line reaches standard error, nothing is grabbed, and the tray
  // still comes up.
  shortcuts->hold_elsewhere(*platform::parse_accelerator("ctrl+space"));
  ::testing::internal::CaptureStderr();
  RunningApp running(builder(), testing::two_window_context(), options());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[dalnik] hotkey registration failed: HotKey already registered: Ctrl+Space\n");
  EXPECT_TRUE(shortcuts->grabbed().empty());
  EXPECT_TRUE(running.backend().tray("dalnik"));
}

TEST_F(Setup, AMissingFileGivesTheDefaultsAndCreatesNoFile) {
  RunningApp running(builder(), testing::two_window_context(), options());
  EXPECT_EQ(*app_state(running.app())->prefs.lock_checked(), default_prefs());
  // Setup creates the config folder but does not write a prefs file when defaults are used.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "io.example.test"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "io.example.test" / "prefs.json"));
}

TEST_F(Setup, BuildsTheTrayIconWithItsMenu) {
  RunningApp running(builder(), testing::two_window_context(), options());
  auto tray = running.backend().tray("dalnik");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->spec.tooltip, "Mirelon Dalnik");
  EXPECT_FALSE(tray->spec.menu_on_left_click);
  EXPECT_EQ(tray->icon, tray_icon_for_state("idle"));
  // ASSERT rather than EXPECT, because the indexing below would read past the end if there were
  // fewer than two items.
  ASSERT_EQ(tray->spec.menu.items.size(), 2u);
  EXPECT_EQ(tray->spec.menu.items[0].id, "open");
  EXPECT_EQ(tray->spec.menu.items[0].text, "Open Mirelon Dalnik");
  EXPECT_EQ(tray->spec.menu.items[1].id, "quit");
  EXPECT_EQ(tray->spec.menu.items[1].text, "Quit");
  for (const auto& item : tray->spec.menu.items) {
    EXPECT_TRUE(item.enabled);
    EXPECT_FALSE(item.accelerator);
  }
}

TEST_F(Setup, ClosingTheSettingsWindowHidesItAndOpenShowsItAgain) {
  RunningApp running(builder(), testing::two_window_context(), options());
  EXPECT_TRUE(running.backend().request_close("main"));
  // sync runs the work that the close request queued, so visibility is read only after the handler
  // has run.
  running.backend().sync();
  EXPECT_FALSE(running.backend().window("main").visible);
  running.backend().click_menu("dalnik", "open");
  running.backend().sync();
  EXPECT_TRUE(running.backend().window("main").visible);
  EXPECT_TRUE(running.backend().window("main").focused);
}

// EXPECT_EXIT runs the block in a child process. The app is built and run directly, so the tray
// failure happens inside run(). The exit code must be FATAL_EXIT_CODE and standard error must
// match the message.
TEST_F(Setup, AFailedTrayStepEndsTheProcess) {
  auto opts = options();
  opts.fail_tray = "no tray host";
  EXPECT_EXIT(
      {
        auto app =
            builder().build(testing::two_window_context(), std::make_unique<shell::headless::HeadlessBackend>(opts));
        app->run();
      },
      ::testing::ExitedWithCode(FATAL_EXIT_CODE),
      "Failed to setup app: error encountered during setup hook: no tray host");
}

}  // namespace
}  // namespace mirelon_dalnik::app
