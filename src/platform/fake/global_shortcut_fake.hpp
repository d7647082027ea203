#pragma once
// Scriptable system side of the hotkey service for tests: the test presses and releases keys,
// other programs' grabs and refusals are set up on demand, and every grab is recorded.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/global_shortcut.hpp"

namespace mirelon_dalnik::platform {

class FakeShortcutBackend : public ShortcutBackend {
 public:
  void start(PressSink pressed, ReleaseSink released) override;
  std::expected<void, std::string> grab(const Accelerator& accelerator) override;
  std::expected<void, std::string> ungrab(const Accelerator& accelerator) override;
  bool is_key_down(Key key) override;
  void shutdown() override;

  // The combination goes down: its main key is held from now on and, when the combination is
  // grabbed, a press is reported (on the calling thread, as a system thread would). True when
  // it was reported.
  bool press(const Accelerator& accelerator);
  // The main key goes up, as a system that reports no releases sees it: only polls notice.
  void release(Key key);
  // The system reports the key going up (on the calling thread), before a poll would see it: the
  // key stays down for polls until release().
  void report_release(Key key);
  // Another program holds the combination: grabbing it is refused as the system would.
  void hold_elsewhere(const Accelerator& accelerator);
  // Every later grab fails with this text; std::nullopt lets grabs succeed again.
  void fail_grabs_with(std::optional<std::string> text);

  std::vector<Accelerator> grabbed();
  // "grab Ctrl+Space", "ungrab F9", in order, refused grabs included.
  std::vector<std::string> operations();
  // Waits until is_key_down has been asked `count` times in all; false after the timeout.
  bool wait_for_polls(std::size_t count, std::chrono::milliseconds timeout);
  std::size_t polls();

 private:
  std::mutex mutex_;
  std::condition_variable polled_;
  PressSink pressed_;
  ReleaseSink released_;
  std::vector<Accelerator> grabbed_;
  std::vector<Accelerator> held_elsewhere_;
  std::optional<std::string> grab_failure_;
  std::set<Key> down_;
  std::vector<std::string> operations_;
  std::size_t polls_ = 0;
  bool shut_down_ = false;
};

}  // namespace mirelon_dalnik::platform
