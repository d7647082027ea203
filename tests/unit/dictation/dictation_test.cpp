#include <gmock/gmock.h>

#include "dictation_fixture.hpp"

namespace mirelon_dalnik::app::testing {
namespace {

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
  EXPECT_FALSE(*app_state(app())->busy.lock_checked());
  EXPECT_THAT(tray_states(1), ElementsAre("attention"));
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
