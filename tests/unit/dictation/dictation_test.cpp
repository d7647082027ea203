#include <gmock/gmock.h>

#include <future>

#include "app/hud.hpp"
#include "dictation_fixture.hpp"
#include "fake_timer_clock.hpp"
#include "json/json.hpp"

namespace mirelon_dalnik::app::testing {
namespace {

using mirelon_dalnik::testing::FakeTimerClock;
using ::testing::ElementsAre;

TEST(KeepTake, NeedsThreeHundredWholeMillisecondsAndAQuarterSecondOfSamples) {
  struct Case {
    std::chrono::nanoseconds held;
    std::size_t samples;
    std::uint32_t rate;
    bool kept;
  };
  const Case cases[] = {
      {299'999'999ns, 48000, 48000, false},  // 299.9 ms counts as 299
      {300ms, 12000, 48000, true},
      {300ms, 11999, 48000, false},
      {1s, 11024, 44100, false},
      {1s, 11025, 44100, true},
      {60s, 0, 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_take(c.held, c.samples, c.rate), c.kept) << c.held.count();
}

TEST_F(Dictation, APressWithoutATokenOpensTheSettingsWindowAndAsksForALink) {
  start();
  app().window_by_label("main")->hide();
  press();
  // The keyring is asked off the UI thread; the answer comes back to it.
  ASSERT_TRUE(events.wait_for("dalnik://need-link null"));
  backend().sync();
  EXPECT_TRUE(backend().window("main").visible);
  EXPECT_TRUE(backend().window("main").focused);
  EXPECT_FALSE(backend().window("hud").visible);
  EXPECT_THAT(events.lines(), ElementsAre("dalnik://need-link null"));
  EXPECT_TRUE(tray_states().empty());
  EXPECT_TRUE(capture->calls().empty());
}

TEST_F(Dictation, APressWhileATakeIsTranscribedIsIgnoredAndSoIsItsRelease) {
  ASSERT_TRUE(credential_write(*token_entry(), "tok"));
  start();
  *app_state(app())->busy.lock_checked() = true;
  press();
  release();
  backend().sync();
  EXPECT_TRUE(events.lines().empty());
  EXPECT_TRUE(capture->calls().empty());
  EXPECT_TRUE(tray_states().empty());
}

TEST_F(Dictation, AMicrophoneFailureShowsItsTextAndResetsAfterwards) {
  ASSERT_TRUE(credential_write(*token_entry(), "tok"));
  capture->set_script({.has_device = false});
  start();
  press();
  EXPECT_FALSE(app_state(app())->recording.lock_checked()->has_value());
  EXPECT_THAT(events.lines(),
              ElementsAre(R"(dalnik://state {"state":"error","msg":"No microphone found.","sounds":true})"));
  backend().sync();
  EXPECT_TRUE(backend().window("hud").visible);
  EXPECT_THAT(tray_states(), ElementsAre("attention"));
  // The reset thread hides the HUD and sets the tray back to idle after 2.4 s.
  EXPECT_THAT(tray_states(2), ElementsAre("attention", "idle"));
  EXPECT_FALSE(backend().window("hud").visible);
  release();  // the slot is empty: nothing happens
  EXPECT_EQ(events.lines().size(), 1u);
}

TEST_F(Dictation, ATakeReleasedTooSoonIsDroppedWithoutAStateEvent) {
  ASSERT_TRUE(credential_write(*token_entry(), "tok"));
  start();
  press();
  ASSERT_TRUE(capture->wait_running(10s));
  std::vector<std::int16_t> stereo(2 * 48000, 1000);
  ASSERT_TRUE(capture->feed_int16(stereo));
  release();
  backend().sync();
  EXPECT_THAT(events.lines(), ElementsAre(R"(dalnik://state {"state":"listening","msg":null,"sounds":true})"));
  EXPECT_THAT(tray_states(), ElementsAre("listening", "idle"));
  EXPECT_FALSE(backend().window("hud").visible);
  EXPECT_FALSE(*app_state(app())->busy.lock_checked());
}

TEST_F(Dictation, WithoutATokenTheTaskSignsOutWithoutSendingAnything) {
  start();
  *app_state(app())->busy.lock_checked() = true;
  runtime::spawn_task(finish_dictation(app(), std::vector<std::int16_t>(12000), 48000));
  ASSERT_TRUE(events.wait_for("dalnik://need-link null"));
  EXPECT_THAT(
      events.lines(),
      ElementsAre(R"(dalnik://state {"state":"error","msg":"Signed out. Open Dalnik to reconnect.","sounds":true})",
                  "dalnik://need-link null"));
  EXPECT_TRUE(busy_cleared());
  EXPECT_THAT(tray_states(1), ElementsAre("attention"));
}

const platform::CredentialFailure NO_ANSWER{platform::CredentialFailureKind::unreachable, "no answer in time"};

// A new take started at `press_at` after an earlier one ended keeps its HUD and its tray picture:
// neither the earlier take's queued requests nor its timer (checked at `check_at`) reach it.
TEST_F(Dictation, RequestsAndTimersOfAnEndedTakeNeverReachANewerOne) {
  struct Case {
    const char* name;
    std::function<void()> end_take;
    std::chrono::nanoseconds press_at;
    std::chrono::nanoseconds check_at;
  };
  std::vector<std::int16_t> second_of_stereo(2 * 48000, 1000);
  const Case cases[] = {
      // The release of a too-short take still runs when the next press reaches the UI thread.
      {"press during the release of a too-short take",
       [&] {
         press();
         ASSERT_TRUE(capture->wait_running(10s));
         std::promise<void> released;
         std::promise<void> pressed;
         app().post([&, gate = released.get_future().share()] {
           gate.wait();
           on_hotkey(app(), platform::Accelerator{}, HotkeyState::Pressed);
           pressed.set_value();
         });
         release();
         released.set_value();
         pressed.get_future().wait();
       },
       0ms, 0ms},
      {"press 1 s after a microphone failure",
       [&] {
         capture->set_script({.has_device = false});
         press();
         capture->set_script({});
       },
       1s, MIC_FAILURE_RESET_DELAY},
      {"press 1 s after a take that ended in an error",
       [&] {
         // The token is read at the press: the keyring fails from then on.
         credentials->fail_with(NO_ANSWER);
         press();
         ASSERT_TRUE(capture->wait_running(10s));
         ASSERT_TRUE(capture->feed_int16(second_of_stereo));
         std::this_thread::sleep_for(MIN_RECORDING);
         release();
         ASSERT_TRUE(events.wait_for(error_state(KEYRING_NO_ANSWER)));
         ASSERT_TRUE(busy_cleared());
         credentials->fail_with(std::nullopt);
       },
       1s, ERROR_HIDE_DELAY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTimerClock clock;
    ASSERT_TRUE(credential_write(*token_entry(), "tok"));
    start();
    c.end_take();
    if (c.press_at > 0ms) {
      clock.advance_to(c.press_at);
      press();
    }
    clock.advance_to(c.check_at);
    backend().sync();
    EXPECT_TRUE(app_state(app())->recording.lock_checked()->has_value());
    EXPECT_TRUE(backend().window("hud").visible);
    EXPECT_EQ(tray_states().back(), "listening");
    EXPECT_EQ(events.lines().back(), LISTENING);
    release();  // the new take is too short: dropped
    running.reset();
    events.clear();
  }
}

// A credential store whose calls throw, as a blocking pool that fails around them would.
class ThrowingStore : public platform::FakeCredentialStore {
 public:
  bool throw_on_read = false;
  bool throw_on_remove = false;
  std::expected<platform::SecretBytes, platform::CredentialFailure> read(std::string_view target) override {
    if (throw_on_read) throw std::runtime_error("no pool thread");
    return FakeCredentialStore::read(target);
  }
  std::expected<void, platform::CredentialFailure> remove(std::string_view target) override {
    if (throw_on_remove) throw std::runtime_error("no pool thread");
    return FakeCredentialStore::remove(target);
  }
};

TEST_F(Dictation, EveryWayOutOfTheTaskClearsBusyAndShowsTheFailure) {
  struct Case {
    const char* name;
    bool throw_on_read;
    bool throw_on_remove;
    std::string shown;
  };
  const Case cases[] = {
      {"token read", true, false, "the token read failed: no pool thread"},
      {"token delete after a sign-out", false, true, "the token delete failed: no pool thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<ThrowingStore>();
    store->throw_on_read = c.throw_on_read;
    store->throw_on_remove = c.throw_on_remove;
    set_credential_store(store);
    start();
    *app_state(app())->busy.lock_checked() = true;
    runtime::spawn_task(finish_dictation(app(), std::vector<std::int16_t>(12000), 48000));
    ASSERT_TRUE(events.wait_for(error_state(c.shown)));
    EXPECT_TRUE(busy_cleared());
    EXPECT_THAT(tray_states(1), ElementsAre("attention"));
    running.reset();
    events.clear();
  }
}

TEST_F(Dictation, AKeyringThatDoesNotAnswerNeverSignsOut) {
  ASSERT_TRUE(credential_write(*token_entry(), "tok"));
  credentials->fail_with(NO_ANSWER);
  // At the end of a take: its own text, the token stays, no call for a link.
  start();
  *app_state(app())->busy.lock_checked() = true;
  runtime::spawn_task(finish_dictation(app(), std::vector<std::int16_t>(12000), 48000));
  ASSERT_TRUE(events.wait_for(error_state(KEYRING_NO_ANSWER)));
  EXPECT_TRUE(busy_cleared());
  EXPECT_THAT(events.lines(), ElementsAre(error_state(KEYRING_NO_ANSWER)));
  EXPECT_TRUE(credentials->record(CREDENTIAL_TARGET));
  running.reset();
  events.clear();

  // A press before the keyring ever answered: the same text on the HUD, no settings window.
  set_credential_store(credentials);
  start();
  app().window_by_label("main")->hide();
  press();
  ASSERT_TRUE(events.wait_for(error_state(KEYRING_NO_ANSWER)));
  backend().sync();
  EXPECT_TRUE(backend().window("hud").visible);
  EXPECT_FALSE(backend().window("main").visible);
  EXPECT_THAT(tray_states(), ElementsAre("attention"));
  EXPECT_TRUE(capture->calls().empty());
  EXPECT_TRUE(credentials->record(CREDENTIAL_TARGET));
}

// A store that answers only when the test lets it.
class HeldStore : public platform::FakeCredentialStore {
 public:
  std::expected<platform::SecretBytes, platform::CredentialFailure> read(std::string_view target) override {
    gate_.wait();
    return FakeCredentialStore::read(target);
  }
  void answer() { open_.set_value(); }

 private:
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
};

// Before the keyring's first answer a press asks it off the UI thread, which stays free; the take
// starts when the answer comes while the key is still held, and not at all after its release.
TEST_F(Dictation, APressBeforeTheKeyringsFirstAnswerLeavesTheUiThreadFree) {
  for (bool released_first : {false, true}) {
    SCOPED_TRACE(released_first ? "released before the answer" : "held until the answer");
    auto store = std::make_shared<HeldStore>();
    set_credential_store(store);
    ASSERT_TRUE(credential_write(*token_entry(), "tok"));
    set_credential_store(store);  // forget that answer: nothing known yet
    start();
    auto calls_before = capture->calls().size();
    press();
    backend().sync();  // the UI thread answers while the keyring does not
    EXPECT_TRUE(events.lines().empty());
    if (released_first) release();
    store->answer();
    if (!released_first) {
      ASSERT_TRUE(events.wait_for(std::string(LISTENING)));
      EXPECT_TRUE(app_state(app())->recording.lock_checked()->has_value());
      release();
    } else {
      ASSERT_TRUE(test::wait_until([] { return token_presence() != TokenPresence::unknown; }, 30s));
      backend().sync();
      backend().sync();
      EXPECT_TRUE(events.lines().empty());
      EXPECT_EQ(capture->calls().size(), calls_before);
    }
    running.reset();
    events.clear();
  }
}

TEST_F(Dictation, ATakeWhoseStopTheSoundServerDidNotConfirmIsShownAndNotSent) {
  ASSERT_TRUE(credential_write(*token_entry(), "tok"));
  capture->set_script({.close_error = platform::backend_specific_error("the sound server did not answer in time")});
  start();
  press();
  ASSERT_TRUE(capture->wait_running(10s));
  std::vector<std::int16_t> stereo(2 * 48000, 1000);
  ASSERT_TRUE(capture->feed_int16(stereo));
  std::this_thread::sleep_for(300ms);  // held long enough to keep
  release();
  EXPECT_THAT(
      events.lines(),
      ElementsAre(
          R"(dalnik://state {"state":"listening","msg":null,"sounds":true})",
          R"(dalnik://state {"state":"error","msg":"The take was not sent: A backend-specific error has occurred: the sound server did not answer in time","sounds":true})"));
  EXPECT_THAT(tray_states(2), ElementsAre("listening", "attention"));
  EXPECT_FALSE(*app_state(app())->busy.lock_checked());
}

}  // namespace
}  // namespace mirelon_dalnik::app::testing
