#pragma once
// System-wide hotkeys with separate press and release notifications. The portable part kept here
// owns the registry, its lock and the delivery rules; a backend (X11 grabs, RegisterHotKey, a
// fake) only grabs combinations, reports presses and tells whether a key is down.
//
// Delivery: every notification reaches the handler with the registry lock held, one at a time.
// Presses run on the UI thread; after a press has been handled, a key-release watcher thread
// delivers one release from its own thread: at once when the backend reports the main key going
// up, else at the first of its polls (every KEY_RELEASE_POLL_INTERVAL) that finds the key up, which
// also covers a report the system lost.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"

namespace mirelon_dalnik::platform {

inline constexpr std::chrono::milliseconds KEY_RELEASE_POLL_INTERVAL{50};
inline constexpr std::string_view HOTKEY_ALREADY_REGISTERED = "HotKey already registered: ";

// The main key of a combination. Letters, digits and function keys are contiguous ranges, so
// that backends map them by offset.
enum class Key : std::uint8_t {
  A,
  Z = A + 25,
  Digit0,
  Digit9 = Digit0 + 9,
  F1,
  F24 = F1 + 23,
  Space,
  Enter,
  Tab,
  Escape,
  Backspace,
  Delete,
  Insert,
  Home,
  End,
  PageUp,
  PageDown,
  Up,
  Down,
  Left,
  Right,
  Minus,
  Equal,
  Comma,
  Period,
  Slash,
  Semicolon,
  Quote,
  BracketLeft,
  BracketRight,
  Backslash,
  Backquote,
  PrintScreen,
  Pause,
};

struct Modifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;  // the Windows key
  bool operator==(const Modifiers&) const = default;
};

// A parsed global shortcut: a set of modifiers and exactly one main key.
struct Accelerator {
  Modifiers modifiers;
  Key key = Key::Space;
  bool operator==(const Accelerator&) const = default;
};

// Names joined by "+", modifiers (ctrl or control, shift, alt, super or win) before exactly one
// main key, compared without regard to case. The error says what is wrong with the text.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// Our rendering of a combination, "Ctrl+Shift+Space"; it parses back to the same accelerator.
std::string accelerator_text(const Accelerator& accelerator);
std::string key_text(Key key);

// The refusal when another program holds the combination.
std::string already_registered_text(const Accelerator& accelerator);

enum class ShortcutState { Pressed, Released };

// The system's side of the service.
class ShortcutBackend {
 public:
  // Called for each press of a grabbed combination, never for key repeats; on any thread.
  using PressSink = std::function<void(const Accelerator&)>;
  // Called when the main key of a reported press goes up, never for key repeats; on the thread
  // that reported the press, after it. A system that does not tell releases never calls it.
  using ReleaseSink = std::function<void(Key)>;

  virtual ~ShortcutBackend() = default;
  // Called once, before any grab.
  virtual void start(PressSink pressed, ReleaseSink released) = 0;
  // Grabs the combination system-wide; the text is the system's refusal.
  virtual std::expected<void, std::string> grab(const Accelerator& accelerator) = 0;
  virtual std::expected<void, std::string> ungrab(const Accelerator& accelerator) = 0;
  // Whether the key is down now, as the system sees it; any thread.
  virtual bool is_key_down(Key key) = 0;
  // Releases the system's resources; later grabs fail and no key is down.
  virtual void shutdown() = 0;
};

class GlobalShortcutService {
 public:
  // Runs with the registry lock held.
  using Handler = std::function<void(const Accelerator&, ShortcutState)>;
  // Hands a job to the UI thread (FIFO, not awaited).
  using UiPost = std::function<void(std::function<void()>)>;

  struct RegistryState {
    std::vector<Accelerator> accelerators;
  };
  struct Shared;

  // The registry under its lock. Deliveries wait while it is held, so nothing that waits for a
  // delivery may hold it.
  class Registry {
   public:
    explicit Registry(Shared& shared);
    // Grabs it without key repeat and records it.
    std::expected<void, std::string> register_shortcut(const Accelerator& accelerator);
    // Ungrabs and forgets every recorded accelerator; the first refusal is returned.
    std::expected<void, std::string> unregister_all_shortcuts();
    const std::vector<Accelerator>& registered() const { return lock_->accelerators; }

   private:
    Shared& shared_;
    Guarded<RegistryState>::Lock lock_;
  };

  explicit GlobalShortcutService(std::shared_ptr<ShortcutBackend> backend);
  ~GlobalShortcutService();
  GlobalShortcutService(const GlobalShortcutService&) = delete;
  GlobalShortcutService& operator=(const GlobalShortcutService&) = delete;

  // Called once on the UI thread, before anything is registered.
  void start(Handler handler, UiPost post_to_ui);
  Registry lock_registry();

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace mirelon_dalnik::platform
