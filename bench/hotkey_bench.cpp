// The X11 hotkey service on a real X server (run it inside tests/desktop/session.py): the time
// from the hotkey's main key going up, sent with XTest, to the release reaching the handler.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/global_shortcut.hpp"
#include "platform/linux/global_shortcut_x11.hpp"

namespace mirelon_dalnik::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Deliveries {
  std::mutex mutex;
  std::condition_variable changed;
  int presses = 0;
  int releases = 0;
  Clock::time_point last_release;

  void add(ShortcutState state) {
    std::lock_guard lock(mutex);
    if (state == ShortcutState::Pressed) {
      ++presses;
    } else {
      ++releases;
      last_release = Clock::now();
    }
    changed.notify_all();
  }
  void wait(const int& count, int value) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return count >= value; });
  }
};

void key(Display* display, KeySym sym, bool down) {
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? True : False, CurrentTime);
  XSync(display, False);
}

void key_up_to_release_delivered(benchmark::State& bench) {
  Display* keyboard = XOpenDisplay(nullptr);
  if (!keyboard) {
    bench.SkipWithError("no X display: run inside tests/desktop/session.py");
    return;
  }
  Deliveries deliveries;
  GlobalShortcutService service(make_x11_shortcut_backend());
  // Presses are handled on the backend's thread here: no UI thread is needed to time a release.
  service.start([&](const Accelerator&, ShortcutState state) { deliveries.add(state); },
                [](std::function<void()> job) { job(); });
  if (auto grabbed = service.lock_registry().register_shortcut(*parse_accelerator("ctrl+space")); !grabbed) {
    bench.SkipWithError(grabbed.error().c_str());
    XCloseDisplay(keyboard);
    return;
  }
  int round = 0;
  for (auto _ : bench) {
    ++round;
    key(keyboard, XK_Control_L, true);
    key(keyboard, XK_space, true);
    deliveries.wait(deliveries.presses, round);
    // Held for a varying time, so that the key goes up at every phase of a polling watcher.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 13 % 50));
    const auto up = Clock::now();
    key(keyboard, XK_space, false);
    deliveries.wait(deliveries.releases, round);
    Clock::time_point delivered;
    {
      std::lock_guard lock(deliveries.mutex);
      delivered = deliveries.last_release;
    }
    bench.SetIterationTime(std::chrono::duration<double>(delivered - up).count());
    key(keyboard, XK_Control_L, false);
  }
  XCloseDisplay(keyboard);
}
BENCHMARK(key_up_to_release_delivered)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace mirelon_dalnik::platform
