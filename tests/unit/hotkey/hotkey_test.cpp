/*
 * Drives the global-shortcut plugin through a fake backend shared with each test. The fixture
 * starts an app whose plugin grabs keys on the fake and reports each press and release to a
 * recorder. Tests change the hotkey on the UI thread, then read what the fake grabbed, what the
 * service's registry holds and what the recorder logged. They cover how a change ungrabs the old
 * hotkey and grabs the new one, and how a refused or failed change restores the old one or leaves
 * none. They also check that presses reach the handler on the UI thread and releases come from off
 * it, once each, even while the UI thread is blocked or a change waits.
 */
#include "app/hotkey.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "hotkey_recorder.hpp"
#include "platform/fake/global_shortcut_fake.hpp"
#include "running_app.hpp"

namespace mirelon_dalnik::app {
namespace {

using platform::Accelerator;
using platform::Key;
using platform::ShortcutState;
using ::testing::ElementsAre;
using testing::PATIENCE;
using namespace std::chrono_literals;

// Only for texts that parse; the tests use it to name the accelerators they expect.
Accelerator accel(std::string_view text) { return *platform::parse_accelerator(text); }

class Hotkey : public ::testing::Test {
 protected:
  // The app is built in the body, after fake and recorder already exist, because the plugin takes
  // both when it is made.
  Hotkey() {
    shell::Builder builder;
    builder.plugin(make_global_shortcut_plugin(fake, testing::recording_handler(recorder)));
    running.emplace(std::move(builder));
  }

  std::expected<void, std::string> apply(std::string_view text) {
    // apply_hotkey must run on the UI thread; on_ui blocks until it returns, so the lambda's
    // by-reference capture of text stays valid.
    return testing::on_ui(running->app(), [&] { return apply_hotkey(running->app(), text); });
  }
  std::vector<Accelerator> registered() {
    auto plugin = running->app().plugin<GlobalShortcutPlugin>();
    // Reads the service's registry from the test thread through lock_registry().
    return plugin->service().lock_registry().registered();
  }

  std::shared_ptr<platform::FakeShortcutBackend> fake = std::make_shared<platform::FakeShortcutBackend>();
  std::shared_ptr<testing::HotkeyRecorder> recorder = std::make_shared<testing::HotkeyRecorder>();
  std::optional<testing::RunningApp> running;
};

TEST_F(Hotkey, ThePluginIsTheGlobalShortcutService) {
  auto plugin = running->app().plugin<GlobalShortcutPlugin>();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->name(), "global-shortcut");
  EXPECT_TRUE(registered().empty()) << "nothing is registered until set-up applies the hotkey";
}

TEST_F(Hotkey, AppliedTextBecomesTheOnlyHotkeyWhateverItsCase) {
  // Each apply replaces the previous one, so after every step the fake holds exactly one grab.
  // Mixed case gives the same accelerator, as accel shows.
  for (auto text : {"ctrl+space", "F9", "Ctrl+Space", "ctrl+shift+space", "f9", "CTRL+SPACE"}) {
    ASSERT_TRUE(apply(text).has_value()) << text;
    EXPECT_THAT(fake->grabbed(), ElementsAre(accel(text))) << text;
    EXPECT_THAT(registered(), ElementsAre(accel(text))) << text;
  }
}

TEST_F(Hotkey, AfterSwitchingToF9OnlyF9IsDelivered) {
  ASSERT_TRUE(apply("ctrl+space").has_value());
  ASSERT_TRUE(apply("f9").has_value());
  // The fake's press returns false when no grab matches. Space is then let go so that no key is
  // left down before F9 is pressed.
  EXPECT_FALSE(fake->press(accel("ctrl+space"))) << "no longer grabbed";
  fake->release(Key::Space);
  ASSERT_TRUE(fake->press(accel("f9")));
  ASSERT_TRUE(recorder->wait_for_entry("press F9 on ui"));
  fake->release(accel("f9").key);
  // Releases come from the watcher thread, hence "off ui".
  ASSERT_TRUE(recorder->wait_for_entry("release F9 off ui"));
  EXPECT_THAT(recorder->entries(), ElementsAre("press F9 on ui", "release F9 off ui"));
}

// The hotkey in effect keeps working after a failed change, and presses of it are delivered.
void expect_still_working(platform::FakeShortcutBackend& fake, testing::HotkeyRecorder& recorder,
                          const Accelerator& accelerator) {
  EXPECT_THAT(fake.grabbed(), ElementsAre(accelerator));
  // The log is cleared first so that entries from earlier steps cannot satisfy the waits below.
  recorder.clear();
  ASSERT_TRUE(fake.press(accelerator));
  EXPECT_TRUE(recorder.wait_for_entry("press " + platform::accelerator_text(accelerator) + " on ui"));
  fake.release(accelerator.key);
  EXPECT_TRUE(recorder.wait_for_entry("release " + platform::accelerator_text(accelerator) + " off ui"));
}

TEST_F(Hotkey, TextThatDoesNotParseIsABadHotkeyAndTouchesNothing) {
  ASSERT_TRUE(apply("ctrl+space").has_value());
  for (std::string text : {"", "ctrl+", "space+ctrl", "ctrl+nope"}) {
    SCOPED_TRACE(text);
    // The operation count shows the parse failed before anything was ungrabbed. For "" the error
    // is just "Bad hotkey: ".
    auto before = fake->operations().size();
    auto applied = apply(text);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), "Bad hotkey: " + text);
    EXPECT_EQ(fake->operations().size(), before) << "nothing ungrabbed or grabbed";
    EXPECT_THAT(registered(), ElementsAre(accel("ctrl+space")));
    expect_still_working(*fake, *recorder, accel("ctrl+space"));
  }
}

TEST_F(Hotkey, RefusedRegistrationGivesTheServiceTextAndTheOldHotkeyBack) {
  ASSERT_TRUE(apply("ctrl+space").has_value());
  fake->hold_elsewhere(accel("f9"));
  auto applied = apply("F9");
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(), "HotKey already registered: F9");
  // The change ungrabs the old hotkey before trying F9. On the refusal it grabs Ctrl+Space again,
  // so the fake ends holding what it held before.
  EXPECT_THAT(fake->operations(), ElementsAre("grab Ctrl+Space", "ungrab Ctrl+Space", "grab F9", "grab Ctrl+Space"));
  EXPECT_THAT(registered(), ElementsAre(accel("ctrl+space")));
  expect_still_working(*fake, *recorder, accel("ctrl+space"));
}

TEST_F(Hotkey, WhenEvenTheOldHotkeyIsRefusedAgainNoneIsRegistered) {
  ASSERT_TRUE(apply("ctrl+space").has_value());
  // From here every grab fails, including the rollback grab of Ctrl+Space. So the backend's own
  // text is returned, and nothing is left grabbed or registered.
  fake->fail_grabs_with("BadValue (integer parameter out of range for operation)");
  auto applied = apply("f9");
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(), "BadValue (integer parameter out of range for operation)");
  EXPECT_TRUE(fake->grabbed().empty());
  EXPECT_TRUE(registered().empty());
}

TEST_F(Hotkey, ALaterStepThatFailsPutsTheHotkeyInEffectBack) {
  ASSERT_TRUE(apply("ctrl+space").has_value());
  // A snapshot taken before the switch. Restoring it after a change that succeeded is what a later
  // failing step does.
  auto before = testing::on_ui(running->app(), [&] { return registered_hotkeys(running->app()); });
  ASSERT_TRUE(apply("f9").has_value());
  testing::on_ui(running->app(), [&] { restore_hotkeys(running->app(), before); });
  EXPECT_THAT(registered(), ElementsAre(accel("ctrl+space")));
  expect_still_working(*fake, *recorder, accel("ctrl+space"));
  EXPECT_FALSE(fake->press(accel("f9")));
}

TEST_F(Hotkey, TheRegisteredTextAgainIsRemovedAndRegisteredAgain) {
  ASSERT_TRUE(apply("ctrl+space").has_value());
  ASSERT_TRUE(apply("ctrl+space").has_value());
  // Applying the hotkey already in effect is not skipped: it is ungrabbed and grabbed again.
  EXPECT_THAT(fake->operations(), ElementsAre("grab Ctrl+Space", "ungrab Ctrl+Space", "grab Ctrl+Space"));
  EXPECT_THAT(registered(), ElementsAre(accel("ctrl+space")));
}

TEST_F(Hotkey, EachPressOnTheUiThreadIsFollowedByOneReleaseOnceTheMainKeyIsUp) {
  ASSERT_TRUE(apply("ctrl+space").has_value());
  for (int round = 1; round <= 2; ++round) {
    // Three polls past this baseline show the watcher looked at the held key several times and
    // still logged no release. The second round shows the state is reset after a release.
    auto polls = fake->polls();
    ASSERT_TRUE(fake->press(accel("ctrl+space")));
    ASSERT_TRUE(recorder->wait_for_entry("press Ctrl+Space on ui"));
    // The watcher keeps polling while the key is held and delivers nothing.
    ASSERT_TRUE(fake->wait_for_polls(polls + 3, PATIENCE));
    EXPECT_EQ(recorder->entries().size(), 1u) << "no release while Space is down, round " << round;
    fake->release(Key::Space);
    ASSERT_TRUE(recorder->wait_for_entry("release Ctrl+Space off ui"));
    EXPECT_EQ(recorder->entries().size(), 2u) << round;
    recorder->clear();
  }
}

TEST_F(Hotkey, AReleaseTheSystemReportsIsDeliveredAtOnceAndOnlyOnce) {
  ASSERT_TRUE(apply("ctrl+space").has_value());
  const std::vector<std::string> one_round{"press Ctrl+Space on ui", "release Ctrl+Space off ui"};
  // The key stays down for the watcher's polls: only the report can deliver the release.
  ASSERT_TRUE(fake->press(accel("ctrl+space")));
  ASSERT_TRUE(recorder->wait_for_entry("press Ctrl+Space on ui"));
  // Reported while the fake still holds Space down, so the polls alone could not have delivered
  // this release.
  fake->report_release(Key::Space);
  ASSERT_TRUE(recorder->wait_for_entry("release Ctrl+Space off ui"));
  // Letting the key go after the reported release must add no second release, as the comparison
  // with one_round shows.
  fake->release(Key::Space);
  EXPECT_EQ(recorder->entries(), one_round);
  recorder->clear();

  // A report that comes before the press was handled belongs to that press.
  std::promise<void> blocking;
  std::promise<void> unblock;
  // This task holds the UI thread until unblock is set. The press below is therefore queued, and
  // its release report arrives before the press is handled.
  running->app().post([&] {
    blocking.set_value();
    unblock.get_future().wait();
  });
  blocking.get_future().wait();
  ASSERT_TRUE(fake->press(accel("ctrl+space")));
  fake->report_release(Key::Space);
  // Once the UI thread is freed, the press and then its release are logged. Equality with
  // one_round shows the early report was neither lost nor delivered before the press.
  unblock.set_value();
  ASSERT_TRUE(recorder->wait_for_entry("release Ctrl+Space off ui"));
  fake->release(Key::Space);
  EXPECT_EQ(recorder->entries(), one_round);
  recorder->clear();

  // Both the poll and the report see the key go up: still one release; the next press and its
  // release then show that nothing more came.
  ASSERT_TRUE(fake->press(accel("ctrl+space")));
  ASSERT_TRUE(recorder->wait_for_entry("press Ctrl+Space on ui"));
  fake->release(Key::Space);
  fake->report_release(Key::Space);
  ASSERT_TRUE(recorder->wait_for_entry("release Ctrl+Space off ui"));
  ASSERT_TRUE(fake->press(accel("ctrl+space")));
  // A duplicate release left over from the previous press would appear as an extra entry in the
  // final list.
  ASSERT_TRUE(recorder->wait_for_size(3));
  fake->report_release(Key::Space);
  ASSERT_TRUE(recorder->wait_for_size(4));
  fake->release(Key::Space);
  EXPECT_THAT(recorder->entries(), ElementsAre("press Ctrl+Space on ui", "release Ctrl+Space off ui",
                                               "press Ctrl+Space on ui", "release Ctrl+Space off ui"));
}

TEST_F(Hotkey, ReleaseIsDeliveredWhileTheUiThreadIsBlocked) {
  ASSERT_TRUE(apply("ctrl+space").has_value());
  ASSERT_TRUE(fake->press(accel("ctrl+space")));
  ASSERT_TRUE(recorder->wait_for_entry("press Ctrl+Space on ui"));
  std::promise<void> blocking;
  std::promise<bool> saw;
  // The posted task blocks the UI thread while it waits for the release. Had the release needed
  // the UI thread, the wait would run out after PATIENCE and saw would be false.
  running->app().post([&] {
    blocking.set_value();
    saw.set_value(recorder->wait_for_entry("release Ctrl+Space off ui"));
  });
  blocking.get_future().wait();
  fake->release(Key::Space);
  EXPECT_TRUE(saw.get_future().get()) << "the release waited for the UI thread";
}

TEST_F(Hotkey, PressAndApplyDuringARunningReleaseWaitForItToReturn) {
  std::promise<void> release_running;
  std::promise<void> finish_release;
  auto finish = finish_release.get_future().share();
  auto releases = std::make_shared<std::atomic<int>>(0);
  // Only the first release's handler blocks until finish is set; later releases pass through. The
  // recorder is captured as a raw pointer because this lambda is stored in the recorder's own
  // during field, so a shared_ptr capture would make the recorder own itself.
  recorder->during = [&release_running, finish, releases, recorder = recorder.get()](ShortcutState state) {
    if (state != ShortcutState::Released || ++*releases != 1) return;
    release_running.set_value();
    // Bounded by PATIENCE so that a failing test ends instead of leaving the watcher blocked.
    finish.wait_for(PATIENCE);
    recorder->add("release returns");
  };
  ASSERT_TRUE(apply("ctrl+space").has_value());
  ASSERT_TRUE(fake->press(accel("ctrl+space")));
  ASSERT_TRUE(recorder->wait_for_entry("press Ctrl+Space on ui"));
  fake->release(Key::Space);
  release_running.get_future().wait();

  // A new press and a hotkey change reach the UI thread while the release handler runs.
  ASSERT_TRUE(fake->press(accel("ctrl+space")));
  // This task already runs on the UI thread, so it calls apply_hotkey directly rather than through
  // on_ui.
  running->app().post([&] {
    auto applied = apply_hotkey(running->app(), "f9");
    recorder->add(applied ? "applied" : "apply failed");
  });
  // Nothing of them may run before the release returns. (A bounded look: with the lock in place
  // it can never see an entry, without it it nearly always does.)
  EXPECT_FALSE(recorder->wait_for_entry("applied", 300ms));
  // Only the first round is logged: the second press's entry and the apply both wait for the
  // blocked release to return.
  EXPECT_THAT(recorder->entries(), ElementsAre("press Ctrl+Space on ui", "release Ctrl+Space off ui"));
  finish_release.set_value();
  ASSERT_TRUE(recorder->wait_for_entry("applied"));
  // The second press still gets its release, though its hotkey was replaced meanwhile.
  fake->release(Key::Space);
  ASSERT_TRUE(recorder->wait_for_entry("release returns"));
  ASSERT_TRUE(recorder->wait_until(
      [](const auto& log) { return std::ranges::count(log, std::string("release Ctrl+Space off ui")) == 2; }));
  // The order shows the release returned before the queued press ran, the press came before the
  // apply, and the second release came after both.
  EXPECT_THAT(recorder->entries(), ElementsAre("press Ctrl+Space on ui", "release Ctrl+Space off ui", "release returns",
                                               "press Ctrl+Space on ui", "applied", "release Ctrl+Space off ui"));
  // The change took effect: F9 alone is grabbed.
  EXPECT_THAT(fake->grabbed(), ElementsAre(accel("f9")));
}

}  // namespace
}  // namespace mirelon_dalnik::app
