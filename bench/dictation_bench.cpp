// Press to listening: from the hotkey press reaching the UI thread to the "listening" state, on
// the headless shell with the scripted microphone, so the figure is the program's own part of it
// (a real microphone adds its start-up time). Once with the token known to be stored (every press
// after the keyring's first answer), once before the keyring has ever answered (the press asks it
// off the UI thread, here a store that answers at once).
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/dictation.hpp"
#include "app/state.hpp"
#include "app/token.hpp"
#include "audio/capture_thread.hpp"
#include "platform/fake/audio_capture_fake.hpp"
#include "platform/fake/credentials_fake.hpp"
#include "shell/headless/headless.hpp"

namespace mirelon_dalnik::app {
namespace {

using Clock = std::chrono::steady_clock;

struct BenchApp {
  BenchApp() {
    shell::AppContext context;
    context.config.windows = {shell::WindowDefinition{.label = "main", .url = "settings.html"},
                              shell::WindowDefinition{.label = "hud", .url = "hud.html", .visible = false}};
    shell::Builder builder;
    builder.manage(std::make_shared<AppState>());
    auto backend = std::make_unique<shell::headless::HeadlessBackend>();
    headless = backend.get();
    app.emplace(std::move(*builder.build(std::move(context), std::move(backend))));
    loop = std::thread([this] { app->run(); });
    headless->wait_started();
    handle().listen("dalnik://state", [this](const std::string&) {
      if (listening) listening->set_value(Clock::now());
    });
  }
  ~BenchApp() {
    handle().exit(0);
    loop.join();
  }
  shell::AppHandle handle() { return app->handle(); }

  // Seconds from the press to the "listening" state; the take is then released (too short).
  double press_to_listening() {
    std::promise<Clock::time_point> heard;
    auto future = heard.get_future();
    listening = &heard;
    auto pressed = std::make_shared<Clock::time_point>();
    handle().post([ui = handle(), pressed] {
      *pressed = Clock::now();
      on_hotkey(ui, platform::Accelerator{}, HotkeyState::Pressed);
    });
    auto at = future.get();
    headless->sync();
    listening = nullptr;
    std::thread([ui = handle()] { on_hotkey(ui, platform::Accelerator{}, HotkeyState::Released); }).join();
    return std::chrono::duration<double>(at - *pressed).count();
  }

  std::optional<shell::App> app;
  shell::headless::HeadlessBackend* headless = nullptr;
  std::thread loop;
  std::promise<Clock::time_point>* listening = nullptr;
};

void press_to_listening(benchmark::State& bench, bool keyring_answered_before) {
  audio::set_capture_service(std::make_shared<platform::FakeCaptureService>());
  auto store = std::make_shared<platform::FakeCredentialStore>();
  BenchApp app;
  for (auto _ : bench) {
    set_credential_store(store);
    (void)credential_write(*token_entry(), "device-token");
    if (!keyring_answered_before) set_credential_store(store);  // forgets what the store said
    bench.SetIterationTime(app.press_to_listening());
  }
  set_credential_store(nullptr);
}

void BM_PressToListeningTokenKnown(benchmark::State& bench) { press_to_listening(bench, true); }
void BM_PressToListeningFirstPress(benchmark::State& bench) { press_to_listening(bench, false); }

BENCHMARK(BM_PressToListeningTokenKnown)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PressToListeningFirstPress)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirelon_dalnik::app
