/*
 * Drives the shell's application object through RunningApp and the headless backend, which stands
 * in for pages, the OS and the UI loop: windows built from the context table, page calls routed to
 * a handler or plugin, events, navigation decisions, queued UI-thread work, tray icons, close
 * requests, typed state and the exit code. Each test builds a Builder, hands it with two_windows()
 * to RunningApp, then acts as a page or the system would through backend(). Page calls return
 * futures whose results carry ok and json_text. Tests call backend().sync() before reading backend
 * records, after posting, emitting or requesting work. The death test runs build and run directly,
 * since a failed setup hook exits the process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fatal.hpp"
#include "config/permissions.hpp"
#include "running_app.hpp"

namespace mirelon_dalnik::shell {
namespace {

using headless::HeadlessBackend;
using ::testing::ElementsAre;

// The program's windows with the program's permission data: page calls are checked for real.
AppContext two_windows() {
  // Replaces the context's permissions with the table derived from the manifest, so page calls
  // pass or fail the program's own checks.
  auto context = testing::two_window_context();
  context.permissions = config::permission_table(config::manifest_table());
  return context;
}

using testing::RunningApp;

TEST(Shell, CreatesTheWindowsOfTheTableWithThePageBridgeFirst) {
  RunningApp running(Builder(), two_windows());
  auto main_window = running.backend().window("main");
  EXPECT_TRUE(main_window.visible);
  EXPECT_TRUE(main_window.focused);
  EXPECT_EQ(main_window.size, (PhysicalSize{440, 640}));
  EXPECT_EQ(main_window.position, (PhysicalPosition{740, 220}));
  // The page bridge must be the first init script: index 0 carries the internals marker and the
  // window's own label as a JSON string.
  ASSERT_FALSE(main_window.init_scripts.empty());
  EXPECT_THAT(main_window.init_scripts[0], ::testing::HasSubstr("__SHELL_INTERNALS__"));
  EXPECT_THAT(main_window.init_scripts[0], ::testing::HasSubstr("\"main\""));
  auto hud = running.backend().window("hud");
  EXPECT_FALSE(hud.visible);
  EXPECT_FALSE(hud.focused);
  // Only labels from the context table resolve; an unknown label gives an empty result rather than
  // an error.
  EXPECT_TRUE(running.app().window_by_label("hud").has_value());
  EXPECT_FALSE(running.app().window_by_label("nope").has_value());
}

TEST(Shell, RoutesProgramCommandsToTheHandlerAndAnswersEachOnce) {
  Builder builder;
  builder.invoke_handler([](const AppHandle&, Invocation call) {
    if (call.command() == "echo") {
      call.resolve(call.args().dump());
      // The second resolve must leave the first answer in place: the expected json_text below is
      // exactly the echoed arguments.
      call.resolve("\"second answer is ignored\"");
    } else if (call.command() == "later") {
      // The invocation is copied into a detached thread and answered there, so resolving from a
      // thread other than the one that received it must still reach the page.
      std::thread([call] { call.resolve("42"); }).detach();
    } else if (call.command() == "drop") {
      // never answered: the dropped invocation rejects itself
    } else {
      call.reject("Command " + call.command() + " not found");
    }
  });
  RunningApp running(std::move(builder), two_windows());
  auto echo = running.backend().invoke("main", "echo", {{"a", 1}}).get();
  EXPECT_TRUE(echo.ok);
  EXPECT_EQ(echo.json_text, R"({"a":1})");
  auto later = running.backend().invoke("hud", "later").get();
  EXPECT_TRUE(later.ok);
  EXPECT_EQ(later.json_text, "42");
  auto missing = running.backend().invoke("main", "nope").get();
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json_text, R"("Command nope not found")");
  // get() returns instead of hanging, which shows the unanswered call still produced a failed
  // reply.
  EXPECT_FALSE(running.backend().invoke("main", "drop").get().ok);
}

TEST(Shell, EventsReachPageListenersAndInProcessListeners) {
  RunningApp running(Builder(), two_windows());
  // The hud page registers listener number 7 for any target; the reply's json_text is the event id
  // that later appears in the delivered page event.
  auto listen = running.backend()
                    .invoke("hud", "plugin:event|listen",
                            {{"event", "dalnik://level"}, {"target", {{"kind", "Any"}}}, {"handler", 7}})
                    .get();
  ASSERT_TRUE(listen.ok) << listen.json_text;
  std::vector<std::string> local;
  running.app().listen("dalnik://level", [&](const std::string& payload) { local.push_back(payload); });
  ASSERT_TRUE(running.app().emit("dalnik://level", "0.5"));
  // An event name with a space and '!' is refused and emit reports false.
  EXPECT_FALSE(running.app().emit("bad name!", "1"));
  running.backend().sync();
  EXPECT_THAT(local, ElementsAre("0.5"));
  // The payload is spliced in as raw JSON (0.5, not "0.5"), and only hud receives it because main
  // registered nothing.
  EXPECT_THAT(running.backend().window("hud").page_events,
              ElementsAre(R"({"event":"dalnik://level","id":)" + listen.json_text + R"(,"payload":0.5})"));
  EXPECT_TRUE(running.backend().window("main").page_events.empty());

  auto unlisten =
      running.backend().invoke("hud", "plugin:event|unlisten", {{"event", "dalnik://level"}, {"eventId", 1}}).get();
  EXPECT_TRUE(unlisten.ok);
  // After unlistening, this second emit adds nothing to hud's page_events, so the count stays at
  // 1.
  ASSERT_TRUE(running.app().emit("dalnik://level", "0.25"));
  running.backend().sync();
  EXPECT_EQ(running.backend().window("hud").page_events.size(), 1u);
}

TEST(Shell, APagesListenersEndWithItsDocument) {
  RunningApp running(Builder(), two_windows());
  auto listen = [&](int handler) {
    return running.backend()
        .invoke("main", "plugin:event|listen",
                {{"event", "dalnik://need-link"}, {"target", {{"kind", "Any"}}}, {"handler", handler}})
        .get();
  };
  ASSERT_TRUE(listen(3).ok);
  // A reload: the new document registers its own listener under the same callback number.
  running.backend().replace_page("main");
  ASSERT_TRUE(listen(3).ok);
  ASSERT_TRUE(running.app().emit("dalnik://need-link"));
  running.backend().sync();
  // One event, not two: the listener from the replaced document with the same handler number is
  // gone.
  EXPECT_EQ(running.backend().window("main").page_events.size(), 1u);
  // A document that registers nothing gets nothing.
  running.backend().replace_page("main");
  running.backend().sync();
  ASSERT_TRUE(running.app().emit("dalnik://need-link"));
  running.backend().sync();
  EXPECT_EQ(running.backend().window("main").page_events.size(), 1u);
}

// A new document numbers its calls from 1 again: an answer to a call of the document before it
// must not reach it.
TEST(Shell, AnAnswerToAGoneDocumentsCallIsDropped) {
  // held is written by the handler and read by the test body, so both sides take held_mutex.
  std::mutex held_mutex;
  std::optional<Invocation> held;
  Builder builder;
  builder.invoke_handler([&](const AppHandle&, Invocation call) {
    if (call.command() == "hold") {
      std::lock_guard lock(held_mutex);
      held.emplace(std::move(call));
    } else {
      call.resolve("\"now\"");
    }
  });
  RunningApp running(std::move(builder), two_windows());
  auto old_call = running.backend().invoke("main", "hold");
  running.backend().sync();
  running.backend().replace_page("main");
  running.backend().sync();
  {
    std::lock_guard lock(held_mutex);
    ASSERT_TRUE(held.has_value());
    // Answers a call made by the document that replace_page has already swapped out.
    held->resolve("\"late\"");
  }
  running.backend().sync();
  // A zero wait still times out: the late answer was dropped, and the old future is never
  // fulfilled.
  EXPECT_EQ(old_call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The new document's call may carry the same id as the held one, yet gets its own answer.
  auto fresh = running.backend().invoke("main", "now").get();
  EXPECT_TRUE(fresh.ok);
  EXPECT_EQ(fresh.json_text, "\"now\"");
}

// The URL opener as a plugin of the shell: what it was asked to open.
struct RecordingOpener : Plugin {
  std::vector<std::string> opened;
  std::string name() const override { return "opener"; }
  // Returns false for any other operation so it stays unhandled; opened is read only after a sync.
  bool on_invoke(const AppHandle&, const std::string& operation, const Invocation& call) override {
    if (operation != "open_url") return false;
    opened.push_back(call.args().value("url", ""));
    call.resolve("null");
    return true;
  }
};

TEST(Shell, NavigationsFollowTheSharedDecisionAndAllowedLinksGoToTheOpener) {
  auto opener = std::make_shared<RecordingOpener>();
  Builder builder;
  builder.plugin(opener);
  RunningApp running(std::move(builder), two_windows());
  auto& backend = running.backend();
  EXPECT_EQ(backend.navigate("main", "shell://localhost/settings.html", NavigationKind::Other).get(),
            NavigationDecision::Load);
  EXPECT_EQ(backend.navigate("main", "https://mirelon.example/pricing", NavigationKind::Link).get(),
            NavigationDecision::OpenExternally);
  EXPECT_EQ(backend.navigate("main", "https://mirelon.example/pricing", NavigationKind::Other).get(),
            NavigationDecision::Refuse);
  EXPECT_EQ(backend.navigate("hud", "file:///etc/passwd", NavigationKind::Link).get(), NavigationDecision::Refuse);
  backend.sync();
  // Only the Link navigation reached the opener, and only once.
  EXPECT_THAT(opener->opened, ElementsAre("https://mirelon.example/pricing"));
}

TEST(Shell, PageMessagesNestedTooDeepAreDroppedUnread) {
  int calls = 0;
  Builder builder;
  builder.invoke_handler([&](const AppHandle&, Invocation call) {
    ++calls;
    call.resolve("null");
  });
  RunningApp running(std::move(builder), two_windows());
  // Arrays nested 65 and 200000 deep, then 40000 unclosed braces below; none of these messages may
  // reach the handler.
  for (std::size_t depth : {65u, 200'000u})
    running.backend().post_message("main", R"({"id":1,"cmd":"set_prefs","args":{"prefs":)" + std::string(depth, '[') +
                                               std::string(depth, ']') + "}}");
  running.backend().post_message("main", R"({"id":1,"cmd":"set_prefs","args":)" + std::string(40'000, '{'));
  running.backend().sync();
  EXPECT_EQ(calls, 0);
  // The shell goes on answering well-formed calls.
  EXPECT_TRUE(running.backend().invoke("main", "get_status").get().ok);
  // The counter moves only for the well-formed call, so the dropped messages were never handed
  // over.
  EXPECT_EQ(calls, 1);
}

TEST(Shell, PostedWorkRunsInOrderOnTheUiThread) {
  RunningApp running(Builder(), two_windows());
  // order is touched only by posted jobs, which run on the UI thread, so it needs no lock.
  std::vector<int> order;
  std::thread::id ui;
  running.app().post([&] { ui = std::this_thread::get_id(); });
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&, t] {
      // Each value encodes its poster and index as t * 1000 + i, for example poster 2's fifth job
      // is 2004, so v / 1000 recovers the poster below.
      for (int i = 0; i < 250; ++i) running.app().post([&order, v = t * 1000 + i] { order.push_back(v); });
    });
  for (auto& p : posters) p.join();
  running.backend().sync();
  // 4 posters times 250 jobs: no job was lost.
  ASSERT_EQ(order.size(), 1000u);
  // Each poster's jobs keep their order.
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (int v : order)
      if (v / 1000 == t) {
        EXPECT_GT(v, last);
        last = v;
      }
  }
  // The first posted job recorded the UI thread's id, which must differ from the test thread's.
  EXPECT_NE(ui, std::this_thread::get_id());
}

TEST(Shell, WindowRequestsFromOtherThreadsAreCarriedOutOnTheUiThreadInOrder) {
  RunningApp running(Builder(), two_windows());
  auto hud = running.app().window_by_label("hud");
  ASSERT_TRUE(hud);
  std::thread([&] {
    EXPECT_TRUE(hud->set_position({780, 968}));
    EXPECT_TRUE(hud->show());
    EXPECT_TRUE(hud->hide());
    EXPECT_TRUE(hud->show());
  }).join();
  running.backend().sync();
  auto record = running.backend().window("hud");
  // Requests made on another thread are recorded in issue order; the last one is show, hence
  // visible.
  EXPECT_THAT(record.operations, ElementsAre("move 780,968", "show", "hide", "show"));
  EXPECT_TRUE(record.visible);
}

// A request made on the UI thread waits for the requests already queued for it (made by other
// threads while the UI thread was busy, or posted earlier by the UI thread itself).
TEST(Shell, RequestsOnTheUiThreadDoNotOvertakeQueuedOnes) {
  RunningApp running(Builder(), two_windows());
  TrayIconSpec spec{.id = "t", .icon = Image{1, 1, {1, 1, 1, 1}}};
  ASSERT_TRUE(running.app().create_tray_icon(spec));
  auto hud = *running.app().window_by_label("hud");
  auto tray = *running.app().tray_by_id("t");
  // Distinct pixel bytes let the tray's picture history show which set_icon landed first.
  const Image later{1, 1, {2, 2, 2, 2}};
  const Image earlier{1, 1, {3, 3, 3, 3}};
  std::promise<void> queued;
  // This job holds the UI thread while the inner thread's hide and set_icon are queued; its own
  // show, focus and set_icon must then wait behind them.
  running.app().post([&] {
    // Another thread hides the HUD and sets a picture while this job keeps the UI thread.
    std::thread([&] {
      EXPECT_TRUE(hud.hide());
      EXPECT_TRUE(tray.set_icon(earlier));
    }).join();
    EXPECT_TRUE(hud.show());
    EXPECT_TRUE(hud.set_focus());
    EXPECT_TRUE(tray.set_icon(later));
    // Signals that all requests are made; the test waits for it before syncing and reading the
    // records.
    queued.set_value();
  });
  queued.get_future().wait();
  running.backend().sync();
  auto record = running.backend().window("hud");
  EXPECT_THAT(record.operations, ElementsAre("hide", "show", "focus"));
  EXPECT_TRUE(record.visible);
  // The picture queued by the other thread (3s) comes before the one set on the UI thread (2s).
  EXPECT_THAT(running.backend().tray("t")->pictures, ElementsAre(earlier, later));

  // With nothing queued a request on the UI thread is carried out at once.
  bool hidden_at_once = false;
  running.app().post([&] {
    (void)hud.hide();
    // is_visible already reads false right after hide, since no queued request was ahead of it.
    hidden_at_once = !hud.is_visible();
  });
  running.backend().sync();
  EXPECT_TRUE(hidden_at_once);
}

TEST(Shell, CloseRequestsGoToWindowEventHandlers) {
  Builder builder;
  builder.setup([](const AppHandle& app) -> std::expected<void, std::string> {
    auto main_window = app.window_by_label("main");
    (void)main_window->on_window_event([](WindowEvent& event) {
      if (event.kind == WindowEvent::Kind::CloseRequested) event.prevent_close();
    });
    return {};
  });
  RunningApp running(std::move(builder), two_windows());
  // main's handler prevents the close, so request_close reports true; hud has no handler and
  // reports false.
  EXPECT_TRUE(running.backend().request_close("main"));
  EXPECT_FALSE(running.backend().request_close("hud"));
}

TEST(Shell, TrayIconsAreKeptByIdAndReportMenuClicks) {
  std::vector<std::string> clicks;
  Builder builder;
  builder.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
    TrayIconSpec spec{.id = "dalnik", .icon = Image{1, 1, {1, 2, 3, 4}}, .tooltip = "tip"};
    spec.menu.items = {{"open", "Open"}, {"quit", "Quit"}};
    spec.on_menu = [&](const AppHandle&, const std::string& id) { clicks.push_back(id); };
    auto tray = app.create_tray_icon(std::move(spec));
    // A failed tray creation is passed on as the setup hook's error.
    if (!tray) return std::unexpected(tray.error());
    return {};
  });
  RunningApp running(std::move(builder), two_windows());
  ASSERT_TRUE(running.app().tray_by_id("dalnik"));
  EXPECT_FALSE(running.app().tray_by_id("other"));
  // set_icon from a non-UI thread; after the sync below the tray record holds the new RGBA bytes.
  std::thread([&] { EXPECT_TRUE(running.app().tray_by_id("dalnik")->set_icon(Image{1, 1, {9, 9, 9, 9}})); }).join();
  // The clicked item id reaches on_menu, which runs before the sync returns.
  running.backend().click_menu("dalnik", "open");
  running.backend().sync();
  EXPECT_THAT(clicks, ElementsAre("open"));
  EXPECT_EQ(running.backend().tray("dalnik")->icon.rgba, (std::vector<std::uint8_t>{9, 9, 9, 9}));
}

TEST(Shell, ExitEndsTheLoopWithItsCode) {
  RunningApp running(Builder(), two_windows());
  // stop ends the loop and returns the code given to it.
  EXPECT_EQ(running.stop(7), 7);
}

TEST(Shell, StateIsFoundByType) {
  struct Counter {
    int value = 3;
  };
  Builder builder;
  // State is registered as a shared_ptr and found again by its type; an unregistered type such as
  // int gives an empty result.
  builder.manage(std::make_shared<Counter>());
  RunningApp running(std::move(builder), two_windows());
  ASSERT_TRUE(running.app().try_state<Counter>());
  EXPECT_EQ(running.app().try_state<Counter>()->value, 3);
  EXPECT_FALSE(running.app().try_state<int>());
}

TEST(Shell, ConfigDirIsTheUserFolderJoinedWithTheIdentifier) {
  // The identifier io.example.test from the test context is joined onto the configured user
  // folder.
  RunningApp running(Builder(), two_windows(), headless::Options{.config_dir = "/home/u/.config"});
  EXPECT_EQ(running.app().app_config_dir().value(), "/home/u/.config/io.example.test");
}

TEST(ShellDeath, AFailedSetupStepEndsTheProcess) {
  // EXPECT_EXIT runs the block in a child process: the setup hook's error ends run with
  // FATAL_EXIT_CODE and a message that carries the hook's text.
  EXPECT_EXIT(
      {
        Builder builder;
        builder.setup([](const AppHandle&) -> std::expected<void, std::string> { return std::unexpected("no tray"); });
        auto app = builder.build(two_windows(), std::make_unique<HeadlessBackend>());
        app->run();
      },
      ::testing::ExitedWithCode(FATAL_EXIT_CODE), "Failed to setup app: error encountered during setup hook: no tray");
}

}  // namespace
}  // namespace mirelon_dalnik::shell
