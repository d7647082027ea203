#include "platform/windows/global_shortcut_win32.hpp"

#include <windows.h>

#include <atomic>
#include <map>
#include <utility>

#include "base/thread.hpp"
#include "platform/windows/win32_text.hpp"
#include "platform/windows/window_class.hpp"

namespace mirelon_dalnik::platform {
namespace {

using windows::system_error_text;

constexpr std::string_view SERVICE_CLOSED = "the hotkey window has closed";
constexpr wchar_t WINDOW_CLASS[] = L"MirelonDalnikHotkeyWindow";

// Private messages of the hotkey window; lParam points at a Request of the sending thread.
constexpr UINT GRAB_MESSAGE = WM_APP + 1;
constexpr UINT UNGRAB_MESSAGE = WM_APP + 2;
constexpr UINT STOP_MESSAGE = WM_APP + 3;

// Identifiers an application may give RegisterHotKey.
constexpr int LAST_HOTKEY_ID = 0xBFFF;

constexpr std::pair<Key, UINT> NAMED_VIRTUAL_KEYS[] = {
    {Key::Space, VK_SPACE},
    {Key::Enter, VK_RETURN},
    {Key::Tab, VK_TAB},
    {Key::Escape, VK_ESCAPE},
    {Key::Backspace, VK_BACK},
    {Key::Delete, VK_DELETE},
    {Key::Insert, VK_INSERT},
    {Key::Home, VK_HOME},
    {Key::End, VK_END},
    {Key::PageUp, VK_PRIOR},
    {Key::PageDown, VK_NEXT},
    {Key::Up, VK_UP},
    {Key::Down, VK_DOWN},
    {Key::Left, VK_LEFT},
    {Key::Right, VK_RIGHT},
    // The punctuation keys by their place on the US layout.
    {Key::Minus, VK_OEM_MINUS},
    {Key::Equal, VK_OEM_PLUS},
    {Key::Comma, VK_OEM_COMMA},
    {Key::Period, VK_OEM_PERIOD},
    {Key::Slash, VK_OEM_2},
    {Key::Semicolon, VK_OEM_1},
    {Key::Quote, VK_OEM_7},
    {Key::BracketLeft, VK_OEM_4},
    {Key::BracketRight, VK_OEM_6},
    {Key::Backslash, VK_OEM_5},
    {Key::Backquote, VK_OEM_3},
    {Key::PrintScreen, VK_SNAPSHOT},
    {Key::Pause, VK_PAUSE},
};

UINT virtual_key(Key key) {
  auto n = static_cast<UINT>(key);
  if (key <= Key::Z) return 'A' + (n - static_cast<UINT>(Key::A));
  if (key <= Key::Digit9) return '0' + (n - static_cast<UINT>(Key::Digit0));
  if (key <= Key::F24) return VK_F1 + (n - static_cast<UINT>(Key::F1));
  for (auto [named, vk] : NAMED_VIRTUAL_KEYS)
    if (named == key) return vk;
  return 0;
}

UINT modifier_flags(const Modifiers& m) {
  return (m.ctrl ? MOD_CONTROL : 0u) | (m.shift ? MOD_SHIFT : 0u) | (m.alt ? MOD_ALT : 0u) | (m.super ? MOD_WIN : 0u);
}

struct Request {
  const Accelerator& accelerator;
  std::expected<void, std::string> result = std::unexpected(std::string(SERVICE_CLOSED));
};

// What the window procedure works on; touched only on the window's thread.
struct Hotkeys {
  explicit Hotkeys(ShortcutBackend::PressSink sink) : pressed(std::move(sink)) {}

  ShortcutBackend::PressSink pressed;
  std::map<int, Accelerator> grabs;  // hotkey identifier → combination

  std::expected<void, std::string> grab(HWND window, const Accelerator& accelerator) {
    int id = 1;
    for (const auto& [taken, grabbed] : grabs) {
      if (grabbed == accelerator) return {};  // one window cannot register a combination twice
      if (taken == id) ++id;
    }
    if (id > LAST_HOTKEY_ID) return std::unexpected(system_error_text(ERROR_TOO_MANY_NAMES));
    if (!RegisterHotKey(window, id, modifier_flags(accelerator.modifiers) | MOD_NOREPEAT,
                        virtual_key(accelerator.key))) {
      DWORD code = GetLastError();
      if (code == ERROR_HOTKEY_ALREADY_REGISTERED) return std::unexpected(already_registered_text(accelerator));
      return std::unexpected(system_error_text(code));
    }
    grabs.emplace(id, accelerator);
    return {};
  }

  std::expected<void, std::string> ungrab(HWND window, const Accelerator& accelerator) {
    for (auto it = grabs.begin(); it != grabs.end(); ++it) {
      if (it->second != accelerator) continue;
      int id = it->first;
      grabs.erase(it);
      if (!UnregisterHotKey(window, id)) return std::unexpected(system_error_text(GetLastError()));
      return {};
    }
    return {};
  }

  void hotkey(int id) {
    auto found = grabs.find(id);
    if (found == grabs.end()) return;
    // A copy: the report may end the service, and with it this map.
    Accelerator accelerator = found->second;
    pressed(accelerator);
  }

  void stop(HWND window) {
    for (const auto& [id, accelerator] : grabs) UnregisterHotKey(window, id);
    grabs.clear();
    DestroyWindow(window);
    PostQuitMessage(0);
  }
};

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* hotkeys = reinterpret_cast<Hotkeys*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (hotkeys) {
    switch (message) {
      case WM_HOTKEY:
        hotkeys->hotkey(static_cast<int>(wparam));
        return 0;
      case GRAB_MESSAGE: {
        auto* request = reinterpret_cast<Request*>(lparam);
        request->result = hotkeys->grab(window, request->accelerator);
        return 0;
      }
      case UNGRAB_MESSAGE: {
        auto* request = reinterpret_cast<Request*>(lparam);
        request->result = hotkeys->ungrab(window, request->accelerator);
        return 0;
      }
      case STOP_MESSAGE:
        hotkeys->stop(window);
        return 0;
      default:
        break;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

class Win32ShortcutBackend : public ShortcutBackend {
 public:
  ~Win32ShortcutBackend() override { shutdown(); }

  // WM_HOTKEY tells no release: the watcher's poll finds it.
  void start(PressSink pressed, ReleaseSink /*released*/) override {
    // The thread keeps the window's state alive, so it may end after this backend is gone.
    auto made = windows::start_message_window(WINDOW_CLASS, window_procedure,
                                              std::make_shared<Hotkeys>(std::move(pressed)), "the hotkey window");
    if (!made) {
      unavailable_ = std::move(made.error());
      return;
    }
    window_ = made->window;
    window_thread_ = made->thread_id;
    thread_ = std::move(made->thread);
  }

  std::expected<void, std::string> grab(const Accelerator& accelerator) override {
    return call(GRAB_MESSAGE, accelerator);
  }

  std::expected<void, std::string> ungrab(const Accelerator& accelerator) override {
    return call(UNGRAB_MESSAGE, accelerator);
  }

  bool is_key_down(Key key) override {
    if (!window_ || stopped_) return false;
    return (GetAsyncKeyState(static_cast<int>(virtual_key(key))) & 0x8000) != 0;
  }

  void shutdown() override {
    if (!window_ || stopped_.exchange(true)) return;
    // Sent, so the hotkeys are released when this returns.
    SendMessageW(window_, STOP_MESSAGE, 0, 0);
    // The last handle of the service may be dropped on the window's own thread (inside a press
    // report); that thread then ends by itself after the report.
    if (GetCurrentThreadId() != window_thread_) thread_.join();
  }

 private:
  std::expected<void, std::string> call(UINT message, const Accelerator& accelerator) {
    if (!window_) return std::unexpected(unavailable_);
    if (stopped_) return std::unexpected(std::string(SERVICE_CLOSED));
    // Runs the request on the window's thread (at once when that is the calling thread).
    Request request{accelerator};
    SendMessageW(window_, message, 0, reinterpret_cast<LPARAM>(&request));
    return std::move(request.result);
  }

  HWND window_ = nullptr;
  DWORD window_thread_ = 0;
  Thread thread_;
  std::string unavailable_ = "the hotkey service has not started";
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::shared_ptr<ShortcutBackend> make_win32_shortcut_backend() { return std::make_shared<Win32ShortcutBackend>(); }

}  // namespace mirelon_dalnik::platform
