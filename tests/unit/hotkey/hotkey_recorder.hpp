#pragma once
// What the hotkey handler was given, for the unit and desktop tests of the hotkey service.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/hotkey.hpp"
#include "base/fatal.hpp"

namespace mirelon_dalnik::testing {

// Long enough never to be reached on a loaded machine; a wait that reaches it fails the test.
inline constexpr std::chrono::seconds PATIENCE{30};

// Entries such as "press Ctrl+Space on ui" and "release Ctrl+Space off ui". Shared with the
// handler, so that a late watcher never writes into a finished test.
struct HotkeyRecorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;
  // Runs inside the handler after the entry is written; set before the first press.
  std::function<void(platform::ShortcutState)> during;

  void add(std::string entry) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
    changed.notify_all();
  }
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                  std::chrono::milliseconds timeout = PATIENCE) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return done(log); });
  }
  bool wait_for_entry(const std::string& entry, std::chrono::milliseconds timeout = PATIENCE) {
    return wait_until([&](const auto& log) { return std::ranges::count(log, entry) > 0; }, timeout);
  }
  bool wait_for_size(std::size_t size, std::chrono::milliseconds timeout = PATIENCE) {
    return wait_until([&](const auto& log) { return log.size() >= size; }, timeout);
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex);
    return log;
  }
  void clear() {
    std::lock_guard lock(mutex);
    log.clear();
  }
};

inline app::ShortcutHandler recording_handler(std::shared_ptr<HotkeyRecorder> recorder) {
  return [recorder](const shell::AppHandle&, const platform::Accelerator& accelerator, platform::ShortcutState state) {
    recorder->add((state == platform::ShortcutState::Pressed ? "press " : "release ") +
                  platform::accelerator_text(accelerator) + (on_ui_thread() ? " on ui" : " off ui"));
    if (recorder->during) recorder->during(state);
  };
}

// Runs `f` on the UI thread and gives its result.
template <class F>
auto on_ui(const shell::AppHandle& app, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  app.post([&task] { task(); });
  return result.get();
}

}  // namespace mirelon_dalnik::testing
