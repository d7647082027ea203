#pragma once
// A running program on the headless shell with every service of the dictation road faked, and
// what the pages and the tray saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "app/dictation.hpp"
#include "app/paste.hpp"
#include "app/state.hpp"
#include "app/token.hpp"
#include "app/tray.hpp"
#include "audio/capture_thread.hpp"
#include "json/json.hpp"
#include "platform/fake/audio_capture_fake.hpp"
#include "platform/fake/clipboard_fake.hpp"
#include "platform/fake/credentials_fake.hpp"
#include "platform/fake/key_input_fake.hpp"
#include "running_app.hpp"
#include "wait_until.hpp"

namespace mirelon_dalnik::app::testing {

using namespace std::chrono_literals;

// The HUD's state events as the log holds them.
inline constexpr std::string_view LISTENING = R"(dalnik://state {"state":"listening","msg":null,"sounds":true})";
inline constexpr std::string_view PLACED = R"(dalnik://state {"state":"placed","msg":null,"sounds":true})";
inline std::string error_state(std::string_view msg) {
  return "dalnik://state {\"state\":\"error\",\"msg\":" + json::quote(msg) + ",\"sounds\":true}";
}

// Events as the pages get them, in order, with a wait for a count.
class EventLog {
 public:
  void record(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool wait_for(const std::string& line, std::chrono::seconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return std::ranges::find(lines_, line) != lines_.end(); });
  }
  // The first final HUD state ("placed" or an error) in the log, once there is one.
  std::string final_state(std::chrono::seconds timeout = 30s) {
    auto is_final = [](const std::string& line) {
      return line.find("\"placed\"") != std::string::npos || line.find("\"error\"") != std::string::npos;
    };
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return std::ranges::any_of(lines_, is_final); }))
      return "no final state";
    return *std::ranges::find_if(lines_, is_final);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

inline shell::Builder dictation_builder(std::shared_ptr<AppState> state) {
  shell::Builder builder;
  builder.manage(std::move(state));
  builder.setup([](const shell::AppHandle& app) -> std::expected<void, std::string> {
    shell::TrayIconSpec spec{.id = std::string(TRAY_ID), .icon = tray_icon_for_state("idle")};
    if (auto tray = app.create_tray_icon(std::move(spec)); !tray) return std::unexpected(tray.error());
    return {};
  });
  return builder;
}

class Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    credentials = std::make_shared<platform::FakeCredentialStore>();
    set_credential_store(credentials);
    capture = std::make_shared<platform::FakeCaptureService>();
    audio::set_capture_service(capture);
    clipboard = std::make_shared<platform::FakeClipboard>();
    platform::set_clipboard_service(clipboard);
    platform::set_key_simulation_service(keyboard.factory());
  }

  void start(net::HttpClient http = {}) {
    auto state = std::make_shared<AppState>();
    state->http = std::move(http);
    running.emplace(dictation_builder(state));
    for (auto event : {"dalnik://state", "dalnik://need-link"})
      running->app().listen(event, [this, event = std::string(event)](const std::string& payload) {
        events.record(event + " " + payload);
      });
  }

  const shell::AppHandle& app() { return running->app(); }
  shell::headless::HeadlessBackend& backend() { return running->backend(); }

  // The pictures the tray showed after its first, by state name.
  std::vector<std::string> tray_states() {
    backend().sync();
    std::vector<std::string> names;
    auto tray = backend().tray(std::string(TRAY_ID));
    for (const auto& picture : tray->pictures)
      for (auto name : {"idle", "listening", "processing", "attention"})
        if (picture == tray_icon_for_state(name)) names.emplace_back(name);
    return names;
  }

  // The tray states once `count` have been applied (they reach the UI thread after the event).
  std::vector<std::string> tray_states(std::size_t count) {
    test::wait_until([&] { return tray_states().size() >= count; }, 30s);
    return tray_states();
  }

  // The task clears busy right after it has queued its final state.
  bool busy_cleared() {
    return test::wait_until([&] { return !*app_state(app())->busy.lock_checked(); }, 30s);
  }

  void press() {
    std::promise<void> done;
    app().post([&] {
      on_hotkey(app(), platform::Accelerator{}, HotkeyState::Pressed);
      done.set_value();
    });
    done.get_future().wait();
  }
  // The release arrives on a thread of the hotkey service, not on the UI thread.
  void release() {
    std::thread([this] { on_hotkey(app(), platform::Accelerator{}, HotkeyState::Released); }).join();
  }

  std::shared_ptr<platform::FakeCredentialStore> credentials;
  std::shared_ptr<platform::FakeCaptureService> capture;
  std::shared_ptr<platform::FakeClipboard> clipboard;
  platform::FakeKeyboard keyboard;
  EventLog events;
  std::optional<mirelon_dalnik::testing::RunningApp> running;
};

}  // namespace mirelon_dalnik::app::testing
