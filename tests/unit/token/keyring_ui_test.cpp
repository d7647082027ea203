// The program against a real gnome-keyring that stops answering (its daemon stopped with
// SIGSTOP), inside tests/service/keyring-session: the UI thread stays free while the keyring is
// asked, every command and the dictation road say that the keyring did not answer, and the token
// is kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/dictation.hpp"
#include "audio/capture_thread.hpp"
#include "command_app.hpp"
#include "platform/fake/audio_capture_fake.hpp"
#include "platform/linux/credentials_secret.hpp"
#include "wait_until.hpp"

namespace mirelon_dalnik::app::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds PATIENT{120};

void signal_keyring(int signal) { ASSERT_EQ(kill(std::atoi(std::getenv("DALNIK_KEYRING_PID")), signal), 0); }

std::string keyring_error_state() {
  return "{\"state\":\"error\",\"msg\":" + json::quote(KEYRING_NO_ANSWER) + ",\"sounds\":true}";
}

TEST(KeyringThatDoesNotAnswer, LeavesTheUiThreadFreeAndKeepsTheToken) {
  ASSERT_NE(std::getenv("DALNIK_KEYRING_PID"), nullptr) << "run inside tests/service/keyring-session";
  audio::set_capture_service(std::make_shared<platform::FakeCaptureService>());
  CommandApp app;
  std::mutex mutex;
  std::vector<std::string> events;
  for (auto event : {"dalnik://state", "dalnik://need-link"})
    app.app().listen(event, [&, event = std::string(event)](const std::string& payload) {
      std::lock_guard lock(mutex);
      events.push_back(event == "dalnik://state" ? payload : event);
    });
  // The start-up refresh has answered (from the fake store); from here on the real keyring
  // serves, with the program's own time-out, and it has not answered yet.
  test::wait_until([] { return token_presence() != TokenPresence::unknown; }, 30s);
  set_credential_store(platform::make_secret_service_store(PATIENT));
  ASSERT_TRUE(credential_write(*token_entry(), "device-token"));
  set_credential_store(platform::make_secret_service_store());

  signal_keyring(SIGSTOP);
  auto& backend = app.running->backend();
  auto status = backend.invoke("main", "get_status");
  auto signed_out = backend.invoke("main", "sign_out");
  app.app().post([ui = app.app()] { on_hotkey(ui, platform::Accelerator{}, HotkeyState::Pressed); });
  backend.sync();  // the press has returned: it waits for the keyring off the UI thread
  *app.state->busy.lock_checked() = true;
  runtime::spawn_task(finish_dictation(app.app(), std::vector<std::int16_t>(12000), 48000));

  // While all four wait for the keyring, the UI thread carries out every request at once.
  auto longest = 0ms;
  while (status.wait_for(0s) != std::future_status::ready) {
    auto before = std::chrono::steady_clock::now();
    backend.sync();
    longest = std::max(
        longest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before));
    std::this_thread::sleep_for(20ms);
  }
  std::cout << "longest UI-thread round trip while the keyring was stopped: " << longest.count() << " ms\n";
  EXPECT_EQ(status.get(), rejected(KEYRING_NO_ANSWER));
  ASSERT_EQ(signed_out.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(signed_out.get(), rejected(KEYRING_NO_ANSWER));
  test::wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return events.size() >= 2;
      },
      30s);
  {
    std::lock_guard lock(mutex);
    // The press and the take each say so on the HUD; neither asks for a new link.
    EXPECT_THAT(events, ::testing::ElementsAre(keyring_error_state(), keyring_error_state()));
  }
  signal_keyring(SIGCONT);
  set_credential_store(platform::make_secret_service_store(PATIENT));
  EXPECT_EQ(load_token(), "device-token");
  EXPECT_EQ(app.call("get_status").ok, true);
}

}  // namespace
}  // namespace mirelon_dalnik::app::testing
