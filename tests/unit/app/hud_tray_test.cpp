/*
 * Checks the HUD and tray helpers on the headless shell. Pure functions are called directly: the
 * HUD position, its state payload, its message cut and the tray pictures. Showing, hiding, tray
 * changes and menu clicks go through a RunningApp whose backend records each window operation and
 * tray picture. Work sent to the UI thread is posted, so checks that inspect the backend call sync
 * first. with_state and with_tray build the app with an AppState and, for the tray tests, an icon
 * created during set-up; the timer test adds a fake clock that it advances to fire timers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/hud.hpp"
#include "app/state.hpp"
#include "app/tray.hpp"
#include "fake_timer_clock.hpp"
#include "running_app.hpp"

namespace mirelon_dalnik::app {
namespace {

using testing::RunningApp;

// One monitor (position and size), one HUD size, and the top-left corner the HUD should get.
struct PositionCase {
  shell::Monitor monitor;
  shell::PhysicalSize hud;
  shell::PhysicalPosition expected;
};

TEST(Hud, SitsAtTheBottomCentreOfTheWholeMonitor) {
  // The cases fit x = monitor x + (monitor width - HUD width) / 2 and y = monitor y + monitor
  // height - HUD height - 48. First case: (0 + (1920-360)/2, 1080-64-48) = (780, 968). A monitor
  // left of the origin gives -1920+780 = -1140. At 4K the same 48-pixel gap gives (1560,
  // 2160-128-48) = (1560, 1984).
  const PositionCase cases[] = {
      {{{0, 0}, {1920, 1080}}, {360, 64}, {780, 968}},
      {{{-1920, 0}, {1920, 1080}}, {360, 64}, {-1140, 968}},
      {{{100, 50}, {359, 200}}, {360, 64}, {100, 50 + 200 - 64 - 48}},  // one pixel wider: -1 / 2 is 0
      {{{0, 0}, {3840, 2160}}, {720, 128}, {1560, 1984}},
  };
  for (const auto& c : cases) EXPECT_EQ(hud_position(c.monitor, c.hud), c.expected);
}

TEST(Hud, StatePayloadKeepsItsFieldOrderAndEscapesTheMessage) {
  // A missing message becomes JSON null. The payload must match byte for byte, key order included.
  EXPECT_EQ(hud_state_payload("listening", std::nullopt, true), R"({"state":"listening","msg":null,"sounds":true})");
  EXPECT_EQ(hud_state_payload("error", "a \"quoted\"\nline", false),
            R"({"state":"error","msg":"a \"quoted\"\nline","sounds":false})");
}

// Any text may reach the HUD (a service error of a megabyte): past HUD_MESSAGE_MAX characters
// it is cut once, at a word's end, never inside a character.
TEST(Hud, AnAbsurdlyLongMessageIsCutOnceAtAWordsEnd) {
  struct Case {
    std::string text;
    std::string expected;
  };
  std::string words;  // "word word ... word": 999 characters
  while (words.size() < HUD_MESSAGE_MAX) words += "word ";
  // Drops the trailing space so the text ends on a letter.
  words.pop_back();
  // Each é is two bytes in UTF-8. HUD_MESSAGE_MAX + 1 of them cross the limit counted in
  // characters. The expected cut keeps 2 * HUD_MESSAGE_MAX bytes, which is HUD_MESSAGE_MAX whole
  // characters.
  std::string wide;
  for (std::size_t i = 0; i < HUD_MESSAGE_MAX + 1; ++i) wide += "\u00e9";
  // Text up to the limit, including text exactly at it, comes back unchanged. Longer text gets a
  // single ellipsis character. A megabyte of "a" has no word end to back up to, so it is cut at
  // the limit itself.
  const Case cases[] = {
      {"Network hiccup. Try again.", "Network hiccup. Try again."},
      {std::string(HUD_MESSAGE_MAX, 'x'), std::string(HUD_MESSAGE_MAX, 'x')},
      {words.substr(0, HUD_MESSAGE_MAX), words.substr(0, HUD_MESSAGE_MAX)},
      // The limit falls inside a word, or right after one.
      {words + " more", words + "\u2026"},
      {words + "s and more", words + "s\u2026"},
      {std::string(1 << 20, 'a'), std::string(HUD_MESSAGE_MAX, 'a') + "\u2026"},
      {wide, wide.substr(0, 2 * HUD_MESSAGE_MAX) + "\u2026"},
  };
  // The failure message shows only the first 40 bytes, since some inputs are a megabyte long.
  for (const auto& c : cases) EXPECT_EQ(shorten_hud_message(c.text), c.expected) << c.text.substr(0, 40);
}

// An app whose only managed state is a default AppState, which holds the preferences the HUD
// reads.
shell::Builder with_state() {
  shell::Builder builder;
  builder.manage(std::make_shared<AppState>());
  return builder;
}

// The first event carries sounds true, from the default preferences. After the flag is set to
// false under the prefs lock, the next event carries false. So the setting is read each time an
// event is built, not once.
TEST(Hud, StateEventsCarryTheSoundsSettingAtTheMomentOfSending) {
  RunningApp running(with_state());
  std::vector<std::string> payloads;
  running.app().listen(std::string(STATE_EVENT), [&](const std::string& p) { payloads.push_back(p); });
  emit_hud_state(running.app(), "placing", std::nullopt);
  app_state(running.app())->prefs.lock_checked()->sounds = false;
  emit_hud_state(running.app(), "error", "Network hiccup. Try again.");
  EXPECT_THAT(payloads,
              ::testing::ElementsAre(R"({"state":"placing","msg":null,"sounds":true})",
                                     R"({"state":"error","msg":"Network hiccup. Try again.","sounds":false})"));
}

TEST(Hud, ShowPlacesTheHudWithoutTakingTheFocusAndHideHidesIt) {
  RunningApp running(with_state());
  // show_hud is posted to the UI thread. On the headless monitor it moves the HUD to (780, 968),
  // the first position case, before showing it.
  running.app().post([app = running.app()] { show_hud(app); });
  running.backend().sync();
  auto hud = running.backend().window("hud");
  EXPECT_THAT(hud.operations, ::testing::ElementsAre("move 780,968", "show"));
  EXPECT_TRUE(hud.visible);
  EXPECT_FALSE(hud.focused);
  // hide_hud is called from a plain thread that is joined at once; after sync the HUD is hidden.
  std::thread([app = running.app()] { hide_hud(app); }).join();
  running.backend().sync();
  EXPECT_FALSE(running.backend().window("hud").visible);
}

TEST(Hud, WithoutAMonitorTheHudIsShownWhereItIs) {
  // A headless backend with no monitor: show_hud skips the move and only shows the window.
  RunningApp running(with_state(), testing::two_window_context(), shell::headless::Options{.monitor = std::nullopt});
  running.app().post([app = running.app()] { show_hud(app); });
  running.backend().sync();
  EXPECT_THAT(running.backend().window("hud").operations, ::testing::ElementsAre("show"));
}

TEST(Tray, EveryNameOutsideTheThreeShowsTheIdlePicture) {
  // Icons are 32 by 32 RGBA at 4 bytes a pixel, so byte 3 is the alpha of the top-left pixel.
  auto idle = tray_icon_for_state("idle");
  EXPECT_EQ(idle.width, 32u);
  EXPECT_EQ(idle.height, 32u);
  EXPECT_EQ(idle.rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(idle.rgba[3], 0) << "transparent background";
  // Names are matched exactly, case and spaces included. Any other name, the empty one too, gives
  // the idle picture.
  for (auto name : {"", "Listening", "PROCESSING", "busy", "idle "}) EXPECT_EQ(tray_icon_for_state(name), idle) << name;
  auto listening = tray_icon_for_state("listening");
  auto processing = tray_icon_for_state("processing");
  auto attention = tray_icon_for_state("attention");
  EXPECT_NE(listening, idle);
  EXPECT_NE(processing, idle);
  EXPECT_NE(attention, idle);
  EXPECT_NE(listening, processing);
  // The attention disc touches the right edge near the top.
  EXPECT_EQ(idle.rgba[(5 * 32 + 31) * 4 + 3], 0);
  EXPECT_GT(attention.rgba[(5 * 32 + 31) * 4 + 3], 0);
}

// Builds an app whose set-up creates the tray icon with the idle picture and no menu on left
// click. Each clicked menu id is added to the log when one is given, then passed to on_tray_menu.
// A failed creation makes set-up return its error.
shell::Builder with_tray(std::vector<std::string>* menu_log = nullptr) {
  auto builder = with_state();
  builder.setup([menu_log](const shell::AppHandle& app) -> std::expected<void, std::string> {
    shell::TrayIconSpec spec{
        .id = std::string(TRAY_ID), .icon = tray_icon_for_state("idle"), .tooltip = "Mirelon Dalnik"};
    spec.menu_on_left_click = false;
    spec.on_menu = [menu_log](const shell::AppHandle& app, const std::string& id) {
      if (menu_log) menu_log->push_back(id);
      on_tray_menu(app, id);
    };
    if (auto tray = app.create_tray_icon(std::move(spec)); !tray) return std::unexpected(tray.error());
    return {};
  });
  return builder;
}

TEST(Tray, StateChangesFromOtherThreadsApplyInCallOrder) {
  RunningApp running(with_tray());
  // The promise holds the posted job until release, keeping the UI thread busy.
  std::promise<void> release;
  // Keep the UI thread busy so the changes queue up behind it.
  running.app().post([gate = release.get_future().share()] { gate.wait(); });
  // The join returns while the UI thread is still blocked. This shows that set_tray_state queues
  // its change rather than waiting for it.
  std::thread([app = running.app()] {
    set_tray_state(app, "listening");
    set_tray_state(app, "processing");
    set_tray_state(app, "idle");
  }).join();  // returned without the UI thread
  release.set_value();
  running.backend().sync();
  auto tray = running.backend().tray(std::string(TRAY_ID));
  ASSERT_TRUE(tray);
  // pictures records each picture set on the tray, so the three must appear in call order.
  EXPECT_THAT(tray->pictures, ::testing::ElementsAre(tray_icon_for_state("listening"),
                                                     tray_icon_for_state("processing"), tray_icon_for_state("idle")));
}

// No tray icon was made, so set_tray_state does nothing and creates none.
TEST(Tray, WithoutTheIconNothingHappens) {
  RunningApp running(with_state());
  set_tray_state(running.app(), "attention");
  EXPECT_FALSE(running.app().tray_by_id(TRAY_ID));
}

TEST(Tray, OpenShowsAndFocusesTheSettingsWindowAndOtherItemsDoNothing) {
  RunningApp running(with_tray());
  running.app().window_by_label("main")->hide();
  running.backend().sync();
  // An unknown menu id is clicked first and must add nothing to the window's operations.
  running.backend().click_menu(std::string(TRAY_ID), "something");
  running.backend().click_menu(std::string(TRAY_ID), std::string(MENU_OPEN));
  running.backend().sync();
  auto main_window = running.backend().window("main");
  // The test itself caused "hide"; "show" and then "focus" come from the Open item.
  EXPECT_THAT(main_window.operations, ::testing::ElementsAre("hide", "show", "focus"));
  EXPECT_TRUE(main_window.visible);
}

TEST(Tray, QuitEndsTheProgramWithExitCodeZero) {
  RunningApp running(with_tray());
  running.backend().click_menu(std::string(TRAY_ID), std::string(MENU_QUIT));
  // wait returns the program's exit code once the Quit item ends it.
  EXPECT_EQ(running.wait(), 0);
}

// Each timer acts only while its take is the newest: a newer press (at `press_at`) keeps its HUD
// and its tray picture through the older take's timer.
TEST(Timers, ATimerOfAnEndedTakeNeverTouchesANewerOne) {
  using namespace std::chrono_literals;
  // Each case gives the timer, its delay, the tray state of the ended take, an optional later
  // press time, and the tray expected at the end.
  struct Case {
    const char* name;
    void (*timer)(const shell::AppHandle&, std::uint64_t);
    std::chrono::nanoseconds delay;
    const char* tray_after_take;  // what the ended take left in the tray
    std::optional<std::chrono::nanoseconds> press_at;
    const char* tray_at_end;
  };
  const Case cases[] = {
      {"placed, no press", hud_hide_timer, PLACED_HIDE_DELAY, "idle", std::nullopt, "idle"},
      {"placed, press at 0.3 s", hud_hide_timer, PLACED_HIDE_DELAY, "idle", 300ms, "listening"},
      {"error, no press", error_reset_timer, ERROR_HIDE_DELAY, "attention", std::nullopt, "idle"},
      {"error, press at 1 s", error_reset_timer, ERROR_HIDE_DELAY, "attention", 1s, "listening"},
      {"mic failure, no press", reset_after_mic_failure, MIC_FAILURE_RESET_DELAY, "attention", std::nullopt, "idle"},
      {"mic failure, press at 2.3 s", reset_after_mic_failure, MIC_FAILURE_RESET_DELAY, "attention", 2300ms,
       "listening"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeTimerClock clock;
    RunningApp running(with_tray());
    auto app = running.app();
    // Posts a job to the UI thread and waits on sync, so each step is finished before the next
    // begins.
    auto on_ui = [&](std::function<void()> job) {
      app.post(std::move(job));
      running.backend().sync();
    };
    // Starts a take on the UI thread: a fresh take number, the tray picture and a shown HUD. A
    // "listening" take is a press and arms no timer; any other take arms the case's timer with its
    // take number.
    auto new_take = [&](const char* tray) {
      on_ui([&] {
        auto take = begin_take(app);
        set_tray_state(app, tray);
        show_hud(app);
        if (std::string_view(tray) != "listening") c.timer(app, take);
      });
    };
    new_take(c.tray_after_take);
    if (c.press_at) {
      // The press comes before the older take's delay ends; advancing to the delay then fires only
      // that older timer.
      clock.advance_to(*c.press_at);
      new_take("listening");
    }
    clock.advance_to(c.delay);
    running.backend().sync();
    // Nothing is left waiting, since the older take's timer was the only one armed.
    EXPECT_EQ(clock.waiting(), 0u);
    // Without a press, the timer hides the HUD. With one, the newer take's HUD stays shown.
    EXPECT_EQ(running.backend().window("hud").visible, c.press_at.has_value());
    // For example, an error take with no press ends with attention reset to idle. With a press at
    // 1 s, the tray keeps listening.
    EXPECT_EQ(running.backend().tray(std::string(TRAY_ID))->icon, tray_icon_for_state(c.tray_at_end));
  }
}

}  // namespace
}  // namespace mirelon_dalnik::app
