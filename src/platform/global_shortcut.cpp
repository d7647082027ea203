#include "platform/global_shortcut.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/ascii.hpp"
#include "base/thread.hpp"

namespace mirelon_dalnik::platform {
namespace {

struct NamedKey {
  Key key;
  std::string_view text;   // our rendering; its lower case is the main name
  std::string_view alias;  // a second accepted name, or empty
};

constexpr NamedKey NAMED_KEYS[] = {
    {Key::Space, "Space", ""},
    {Key::Enter, "Enter", "return"},
    {Key::Tab, "Tab", ""},
    {Key::Escape, "Escape", "esc"},
    {Key::Backspace, "Backspace", ""},
    {Key::Delete, "Delete", "del"},
    {Key::Insert, "Insert", "ins"},
    {Key::Home, "Home", ""},
    {Key::End, "End", ""},
    {Key::PageUp, "PageUp", "pgup"},
    {Key::PageDown, "PageDown", "pgdn"},
    {Key::Up, "Up", "arrowup"},
    {Key::Down, "Down", "arrowdown"},
    {Key::Left, "Left", "arrowleft"},
    {Key::Right, "Right", "arrowright"},
    {Key::Minus, "Minus", "-"},
    {Key::Equal, "Equal", "="},
    {Key::Comma, "Comma", ","},
    {Key::Period, "Period", "."},
    {Key::Slash, "Slash", "/"},
    {Key::Semicolon, "Semicolon", ";"},
    {Key::Quote, "Quote", "'"},
    {Key::BracketLeft, "BracketLeft", "["},
    {Key::BracketRight, "BracketRight", "]"},
    {Key::Backslash, "Backslash", "\\"},
    {Key::Backquote, "Backquote", "`"},
    {Key::PrintScreen, "PrintScreen", ""},
    {Key::Pause, "Pause", ""},
};

int offset(Key key, Key first) { return static_cast<int>(key) - static_cast<int>(first); }
Key key_at(Key first, int n) { return static_cast<Key>(static_cast<int>(first) + n); }
bool in_range(Key key, Key first, Key last) { return key >= first && key <= last; }

bool equals_lower(std::string_view lower, std::string_view name) { return lower == lower_ascii(name); }

// "f1" to "f24".
std::optional<Key> function_key(std::string_view lower) {
  if (lower.size() < 2 || lower.size() > 3 || lower[0] != 'f' || lower[1] == '0') return std::nullopt;
  int n = 0;
  for (char c : lower.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 24) return std::nullopt;
  return key_at(Key::F1, n - 1);
}

std::optional<Key> key_by_name(std::string_view lower) {
  if (lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z') return key_at(Key::A, lower[0] - 'a');
  if (lower.size() == 1 && lower[0] >= '0' && lower[0] <= '9') return key_at(Key::Digit0, lower[0] - '0');
  if (auto f = function_key(lower)) return f;
  for (const auto& named : NAMED_KEYS)
    if (equals_lower(lower, named.text) || (!named.alias.empty() && lower == named.alias)) return named.key;
  return std::nullopt;
}

// The flag a modifier name sets, or nullptr when the name is no modifier.
bool* modifier_by_name(Modifiers& modifiers, std::string_view lower) {
  if (lower == "ctrl" || lower == "control") return &modifiers.ctrl;
  if (lower == "shift") return &modifiers.shift;
  if (lower == "alt") return &modifiers.alt;
  if (lower == "super" || lower == "win") return &modifiers.super;
  return nullptr;
}

std::unexpected<std::string> refuse(std::string_view text, std::string_view why) {
  return std::unexpected("\"" + std::string(text) + "\": " + std::string(why));
}

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  if (text.empty()) return refuse(text, "no key named");
  Accelerator accelerator;
  std::optional<Key> main_key;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('+', start);
    std::string_view name = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (name.empty()) return refuse(text, "an empty name");
    std::string lower = lower_ascii(name);
    if (bool* flag = modifier_by_name(accelerator.modifiers, lower)) {
      if (main_key) return refuse(text, "modifier \"" + std::string(name) + "\" after the main key");
      if (*flag) return refuse(text, "modifier \"" + std::string(name) + "\" given twice");
      *flag = true;
    } else {
      auto key = key_by_name(lower);
      if (!key) return refuse(text, "unknown key \"" + std::string(name) + "\"");
      if (main_key) return refuse(text, "more than one main key");
      main_key = key;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!main_key) return refuse(text, "no main key");
  accelerator.key = *main_key;
  return accelerator;
}

std::string key_text(Key key) {
  if (in_range(key, Key::A, Key::Z)) return std::string(1, static_cast<char>('A' + offset(key, Key::A)));
  if (in_range(key, Key::Digit0, Key::Digit9)) return std::string(1, static_cast<char>('0' + offset(key, Key::Digit0)));
  if (in_range(key, Key::F1, Key::F24)) return "F" + std::to_string(offset(key, Key::F1) + 1);
  for (const auto& named : NAMED_KEYS)
    if (named.key == key) return std::string(named.text);
  return "?";
}

std::string accelerator_text(const Accelerator& accelerator) {
  std::string text;
  const auto& m = accelerator.modifiers;
  if (m.ctrl) text += "Ctrl+";
  if (m.shift) text += "Shift+";
  if (m.alt) text += "Alt+";
  if (m.super) text += "Super+";
  return text + key_text(accelerator.key);
}

std::string already_registered_text(const Accelerator& accelerator) {
  return std::string(HOTKEY_ALREADY_REGISTERED) + accelerator_text(accelerator);
}

// ---- the service

struct GlobalShortcutService::Shared : std::enable_shared_from_this<Shared> {
  explicit Shared(std::shared_ptr<ShortcutBackend> b) : backend(std::move(b)) {}

  std::shared_ptr<ShortcutBackend> backend;
  // Written once by start(), before the backend can report anything; read-only afterwards.
  Handler handler;
  UiPost post_to_ui;
  Guarded<RegistryState> registry;
  // Set when the service goes away: watchers end without delivering.
  std::atomic<bool> stopping{false};
  // Releases the backend reported, counted per key. A press notes the count when it is reported,
  // so its watcher knows a later report is its own release, even one that came before it started.
  std::mutex release_mutex;
  std::condition_variable release_reported;
  std::map<Key, std::uint64_t> releases;

  std::uint64_t release_count(Key key) {
    std::lock_guard lock(release_mutex);
    return releases[key];
  }

  // Backend thread: the press is delivered on the UI thread.
  void pressed(const Accelerator& accelerator) {
    post_to_ui([self = shared_from_this(), accelerator, seen = release_count(accelerator.key)] {
      self->deliver_press(accelerator, seen);
    });
  }

  // Backend thread, after the press of the key was reported.
  void released(Key key) {
    {
      std::lock_guard lock(release_mutex);
      ++releases[key];
    }
    release_reported.notify_all();
  }

  void stop() {
    stopping = true;
    { std::lock_guard lock(release_mutex); }  // a watcher between its test and its wait sees it
    release_reported.notify_all();
  }

  void deliver_press(const Accelerator& accelerator, std::uint64_t seen) {
    if (stopping) return;
    {
      auto lock = registry.lock_checked("global shortcut registry");
      // The combination may have been unregistered while the press waited for the UI thread.
      if (std::ranges::find(lock->accelerators, accelerator) == lock->accelerators.end()) return;
      handler(accelerator, ShortcutState::Pressed);
    }
    // The watcher owns a handle of the shared part, so it may outlive the service; it is never
    // joined, and a stopping service ends it at once.
    (void)spawn_thread([self = shared_from_this(), accelerator, seen] { self->watch_release(accelerator, seen); });
  }

  // True when the backend reported the key's release since the press noted `seen`; else after one
  // poll interval, or false when the service stops.
  bool wait_for_release_report(Key key, std::uint64_t seen) {
    std::unique_lock lock(release_mutex);
    return release_reported.wait_for(lock, KEY_RELEASE_POLL_INTERVAL, [&] {
      return stopping || releases[key] != seen;
    }) && !stopping;
  }

  void watch_release(const Accelerator& accelerator, std::uint64_t seen) {
    while (!wait_for_release_report(accelerator.key, seen)) {
      if (stopping) return;
      // The safety net for a report the system lost.
      if (!backend->is_key_down(accelerator.key)) break;
    }
    auto lock = registry.lock_checked("global shortcut registry");
    if (stopping) return;
    handler(accelerator, ShortcutState::Released);
  }
};

GlobalShortcutService::Registry::Registry(Shared& shared)
    : shared_(shared), lock_(shared.registry.lock_checked("global shortcut registry")) {}

std::expected<void, std::string> GlobalShortcutService::Registry::register_shortcut(const Accelerator& accelerator) {
  if (auto grabbed = shared_.backend->grab(accelerator); !grabbed) return grabbed;
  if (std::ranges::find(lock_->accelerators, accelerator) == lock_->accelerators.end())
    lock_->accelerators.push_back(accelerator);
  return {};
}

std::expected<void, std::string> GlobalShortcutService::Registry::unregister_all_shortcuts() {
  std::expected<void, std::string> result;
  for (const auto& accelerator : std::exchange(lock_->accelerators, {})) {
    auto released = shared_.backend->ungrab(accelerator);
    if (!released && result) result = std::move(released);
  }
  return result;
}

GlobalShortcutService::GlobalShortcutService(std::shared_ptr<ShortcutBackend> backend)
    : shared_(std::make_shared<Shared>(std::move(backend))) {}

GlobalShortcutService::~GlobalShortcutService() {
  shared_->stop();
  shared_->backend->shutdown();
}

void GlobalShortcutService::start(Handler handler, UiPost post_to_ui) {
  shared_->handler = std::move(handler);
  shared_->post_to_ui = std::move(post_to_ui);
  std::weak_ptr<Shared> weak = shared_;
  shared_->backend->start(
      [weak](const Accelerator& accelerator) {
        if (auto shared = weak.lock()) shared->pressed(accelerator);
      },
      [weak](Key key) {
        if (auto shared = weak.lock()) shared->released(key);
      });
}

GlobalShortcutService::Registry GlobalShortcutService::lock_registry() { return Registry(*shared_); }

}  // namespace mirelon_dalnik::platform
