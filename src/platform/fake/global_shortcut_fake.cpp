/*
 * Plays the system side of global hotkeys under one mutex. grab and ungrab keep a list of grabbed
 * combinations and log each attempt; press and release change a set of held main keys that
 * is_key_down polls; the sinks given to start() deliver presses and releases. Sinks are copied out
 * under the lock and called after it is released. After shutdown, grabs fail and every key reads
 * as up.
 */
#include "platform/fake/global_shortcut_fake.hpp"

#include <algorithm>

namespace mirelon_dalnik::platform {

void FakeShortcutBackend::start(PressSink pressed, ReleaseSink released) {
  std::lock_guard lock(mutex_);
  pressed_ = std::move(pressed);
  released_ = std::move(released);
}

std::expected<void, std::string> FakeShortcutBackend::grab(const Accelerator& accelerator) {
  std::lock_guard lock(mutex_);
  operations_.push_back("grab " + accelerator_text(accelerator));
  // Checks run as shutdown, scripted failure, then another program's hold; e.g. a combination held
  // elsewhere while a failure is scripted gets the scripted text.
  if (shut_down_) return std::unexpected(std::string("the hotkey service is shut down"));
  if (grab_failure_) return std::unexpected(*grab_failure_);
  if (std::ranges::find(held_elsewhere_, accelerator) != held_elsewhere_.end())
    return std::unexpected(already_registered_text(accelerator));
  // Grabbing a combination twice keeps one entry, so a single ungrab removes it.
  if (std::ranges::find(grabbed_, accelerator) == grabbed_.end()) grabbed_.push_back(accelerator);
  return {};
}

std::expected<void, std::string> FakeShortcutBackend::ungrab(const Accelerator& accelerator) {
  std::lock_guard lock(mutex_);
  operations_.push_back("ungrab " + accelerator_text(accelerator));
  // Ungrabbing a combination never grabbed still succeeds and is logged.
  std::erase(grabbed_, accelerator);
  return {};
}

bool FakeShortcutBackend::is_key_down(Key key) {
  std::lock_guard lock(mutex_);
  ++polls_;
  // Every poll counts and wakes wait_for_polls, even after shutdown.
  polled_.notify_all();
  return !shut_down_ && down_.contains(key);
}

void FakeShortcutBackend::shutdown() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  grabbed_.clear();
}

bool FakeShortcutBackend::press(const Accelerator& accelerator) {
  PressSink pressed;
  {
    std::lock_guard lock(mutex_);
    down_.insert(accelerator.key);
    // The key is marked down even when no press is reported, so polls see it held whatever was
    // grabbed; the grab match compares the whole combination, not only the key.
    if (std::ranges::find(grabbed_, accelerator) == grabbed_.end() || !pressed_) return false;
    pressed = pressed_;
  }
  // Called outside the lock, so a sink that grabs, ungrabs or polls does not deadlock on mutex_.
  pressed(accelerator);
  return true;
}

void FakeShortcutBackend::release(Key key) {
  std::lock_guard lock(mutex_);
  down_.erase(key);
}

void FakeShortcutBackend::report_release(Key key) {
  ReleaseSink released;
  {
    std::lock_guard lock(mutex_);
    released = released_;
  }
  // Leaves down_ untouched, so polls still see the key held until release(); before start() there
  // is no sink and nothing happens.
  if (released) released(key);
}

void FakeShortcutBackend::hold_elsewhere(const Accelerator& accelerator) {
  std::lock_guard lock(mutex_);
  held_elsewhere_.push_back(accelerator);
}

void FakeShortcutBackend::fail_grabs_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  grab_failure_ = std::move(text);
}

std::vector<Accelerator> FakeShortcutBackend::grabbed() {
  std::lock_guard lock(mutex_);
  return grabbed_;
}

std::vector<std::string> FakeShortcutBackend::operations() {
  std::lock_guard lock(mutex_);
  return operations_;
}

bool FakeShortcutBackend::wait_for_polls(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return polled_.wait_for(lock, timeout, [&] { return polls_ >= count; });
}

std::size_t FakeShortcutBackend::polls() {
  std::lock_guard lock(mutex_);
  return polls_;
}

}  // namespace mirelon_dalnik::platform
