#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/hud.hpp"
#include "app/state.hpp"
#include "app/tray.hpp"
#include "running_app.hpp"

namespace mirelon_dalnik::app {
namespace {

using testing::RunningApp;

struct PositionCase {
  shell::Monitor monitor;
  shell::PhysicalSize hud;
  shell::PhysicalPosition expected;
};

TEST(Hud, SitsAtTheBottomCentreOfTheWholeMonitor) {
  const PositionCase cases[] = {
      {{{0, 0}, {1920, 1080}}, {360, 64}, {780, 968}},
      {{{-1920, 0}, {1920, 1080}}, {360, 64}, {-1140, 968}},
      {{{100, 50}, {359, 200}}, {360, 64}, {100, 50 + 200 - 64 - 48}},  // one pixel wider: -1 / 2 is 0
      {{{0, 0}, {3840, 2160}}, {720, 128}, {1560, 1984}},
  };
  for (const auto& c : cases) EXPECT_EQ(hud_position(c.monitor, c.hud), c.expected);
}

TEST(Hud, StatePayloadKeepsItsFieldOrderAndEscapesTheMessage) {
  EXPECT_EQ(hud_state_payload("listening", std::nullopt, true), R"({"state":"listening","msg":null,"sounds":true})");
  EXPECT_EQ(hud_state_payload("error", "a \"quoted\"\nline", false),
            R"({"state":"error","msg":"a \"quoted\"\nline","sounds":false})");
}

shell::Builder with_state() {
  shell::Builder builder;
  builder.manage(std::make_shared<AppState>());
  return builder;
}

TEST(Hud, StateEventsCarryTheSoundsSettingAtTheMomentOfSending) {
  RunningApp running(with_state());
  std::vector<std::string> payloads;
  running.app().listen(std::string(STATE_EVENT), [&](const std::string& p) { payloads.push_back(p); });
  emit_hud_state(running.app(), "placing", std::nullopt);
  app_state(running.app())->prefs.lock_checked()->sounds = false;
  emit_hud_state(running.app(), "error", "Network hiccup. Try again.");
  EXPECT_THAT(payloads, ::testing::ElementsAre(R"({"state":"placing","msg":null,"sounds":true})",
                                               R"({"state":"error","msg":"Network hiccup. Try again.","sounds":false})"));
}

TEST(Hud, ShowPlacesTheHudWithoutTakingTheFocusAndHideHidesIt) {
  RunningApp running(with_state());
  running.app().post([app = running.app()] { show_hud(app); });
  running.backend().sync();
  auto hud = running.backend().window("hud");
  EXPECT_THAT(hud.operations, ::testing::ElementsAre("move 780,968", "show"));
  EXPECT_TRUE(hud.visible);
  EXPECT_FALSE(hud.focused);
  std::thread([app = running.app()] { hide_hud(app); }).join();
  running.backend().sync();
  EXPECT_FALSE(running.backend().window("hud").visible);
}

TEST(Hud, WithoutAMonitorTheHudIsShownWhereItIs) {
  RunningApp running(with_state(), testing::two_window_context(), shell::headless::Options{.monitor = std::nullopt});
  running.app().post([app = running.app()] { show_hud(app); });
  running.backend().sync();
  EXPECT_THAT(running.backend().window("hud").operations, ::testing::ElementsAre("show"));
}

TEST(Tray, EveryNameOutsideTheThreeShowsTheIdlePicture) {
  auto idle = tray_icon_for_state("idle");
  EXPECT_EQ(idle.width, 32u);
  EXPECT_EQ(idle.height, 32u);
  EXPECT_EQ(idle.rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(idle.rgba[3], 0) << "transparent background";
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

shell::Builder with_tray(std::vector<std::string>* menu_log = nullptr) {
  auto builder = with_state();
  builder.setup([menu_log](const shell::AppHandle& app) -> std::expected<void, std::string> {
    shell::TrayIconSpec spec{.id = std::string(TRAY_ID), .icon = tray_icon_for_state("idle"), .tooltip = "Mirelon Dalnik"};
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
  std::promise<void> release;
  // Keep the UI thread busy so the changes queue up behind it.
  running.app().post([gate = release.get_future().share()] { gate.wait(); });
  std::thread([app = running.app()] {
    set_tray_state(app, "listening");
    set_tray_state(app, "processing");
    set_tray_state(app, "idle");
  }).join();  // returned without the UI thread
  release.set_value();
  running.backend().sync();
  auto tray = running.backend().tray(std::string(TRAY_ID));
  ASSERT_TRUE(tray);
  EXPECT_THAT(tray->pictures, ::testing::ElementsAre(tray_icon_for_state("listening"), tray_icon_for_state("processing"),
                                                     tray_icon_for_state("idle")));
}

TEST(Tray, WithoutTheIconNothingHappens) {
  RunningApp running(with_state());
  set_tray_state(running.app(), "attention");
  EXPECT_FALSE(running.app().tray_by_id(TRAY_ID));
}

TEST(Tray, OpenShowsAndFocusesTheSettingsWindowAndOtherItemsDoNothing) {
  RunningApp running(with_tray());
  running.app().window_by_label("main")->hide();
  running.backend().sync();
  running.backend().click_menu(std::string(TRAY_ID), "something");
  running.backend().click_menu(std::string(TRAY_ID), std::string(MENU_OPEN));
  running.backend().sync();
  auto main_window = running.backend().window("main");
  EXPECT_THAT(main_window.operations, ::testing::ElementsAre("hide", "show", "focus"));
  EXPECT_TRUE(main_window.visible);
}

TEST(Tray, QuitEndsTheProgramWithExitCodeZero) {
  RunningApp running(with_tray());
  running.backend().click_menu(std::string(TRAY_ID), std::string(MENU_QUIT));
  EXPECT_EQ(running.wait(), 0);
}

// Polls the UI thread until `done` holds (timers run on real time; generous bound).
template <class Condition>
bool eventually(RunningApp& running, Condition done) {
  for (int i = 0; i < 400; ++i) {
    running.backend().sync();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(Timers, APlacedTimerHidesTheHudOfANewerRecordingAndLeavesTheTray) {
  RunningApp running(with_tray());
  runtime::spawn_task(hud_hide_timer(running.app()));
  // A new press right after "placed".
  running.app().post([app = running.app()] {
    set_tray_state(app, "listening");
    show_hud(app);
  });
  ASSERT_TRUE(eventually(running, [&] { return running.backend().window("hud").visible; }));
  EXPECT_TRUE(eventually(running, [&] { return !running.backend().window("hud").visible; }));
  EXPECT_EQ(running.backend().tray(std::string(TRAY_ID))->icon, tray_icon_for_state("listening"));
}

TEST(Timers, AnErrorTimerHidesTheHudAndSetsTheTrayIdleDuringANewerRecording) {
  RunningApp running(with_tray());
  runtime::spawn_task(error_reset_timer(running.app()));
  running.app().post([app = running.app()] {
    set_tray_state(app, "listening");
    show_hud(app);
  });
  EXPECT_TRUE(eventually(running, [&] {
    return !running.backend().window("hud").visible &&
           running.backend().tray(std::string(TRAY_ID))->icon == tray_icon_for_state("idle");
  }));
  auto pictures = running.backend().tray(std::string(TRAY_ID))->pictures;
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0], tray_icon_for_state("listening"));
}

}  // namespace
}  // namespace mirelon_dalnik::app
