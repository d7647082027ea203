#include "platform/windows/session_instance_win32.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "base/thread.hpp"
#include "platform/windows/win32_text.hpp"
#include "platform/windows/window_class.hpp"

namespace mirelon_dalnik::platform {
namespace {

constexpr std::string_view NO_WINDOW = "its window is not there";
constexpr std::string_view NOT_RESPONDING = "its window is not responding";
constexpr std::string_view ENDING = "it is ending";
// The copy makes its window right after it has made the mutex; a start that finds the mutex
// first asks again for this long.
constexpr auto WINDOW_WAIT = std::chrono::milliseconds(2000);
constexpr DWORD RETRY_PAUSE_MS = 50;
// The copy's window has a thread of its own that does nothing else, so it answers at once.
constexpr UINT ANSWER_TIMEOUT_MS = 2000;

std::wstring wide_identifier(std::string_view identifier) { return windows::to_wide(identifier).value_or(L""); }

class Win32Claim final : public InstanceClaim {
 public:
  Win32Claim(HANDLE mutex, UINT show_message, UINT quit_message)
      : mutex_(mutex), show_message_(show_message), quit_message_(quit_message) {}
  ~Win32Claim() override {
    // The window answers "ending" and the mutex is given up first, so that a start from now on
    // becomes the session's copy instead of asking this one.
    ending_ = true;
    CloseHandle(mutex_);
    if (thread_.joinable()) {
      PostThreadMessageW(window_thread_, WM_QUIT, 0, 0);
      (void)thread_.join();
    }
  }

  // The window, on a thread of its own with its message loop; false when it cannot be made.
  bool open(const std::wstring& window_class) {
    // Not owned by the thread: this claim joins it before it goes.
    auto made =
        windows::start_message_window(window_class.c_str(), &Win32Claim::procedure, this, "the instance window");
    if (!made) return false;
    window_thread_ = made->thread_id;
    thread_ = std::move(made->thread);
    return true;
  }

  void on_started_again(std::function<void()> handler) override {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
  }

  void on_quit_asked(std::function<void()> handler) override {
    std::lock_guard lock(handler_mutex_);
    quit_handler_ = std::move(handler);
  }

 private:
  // The request carries nothing but "show yourself", so any sender may make it.
  LRESULT started_again() {
    if (ending_) return 0;
    // None yet: the copy is still starting, and shows its window at the end of that anyway.
    if (auto handler = handler_of(handler_)) handler();
    return INSTANCE_SHOWN;
  }

  // Any program of the session may ask, as it could end this process anyway. A copy still
  // starting has no handler yet: it answers no, and the asker tries again.
  LRESULT quit_asked() {
    if (ending_) return 0;
    auto handler = handler_of(quit_handler_);
    if (!handler) return 0;
    handler();
    return INSTANCE_QUITTING;
  }

  std::function<void()> handler_of(const std::function<void()>& slot) {
    std::lock_guard lock(handler_mutex_);
    return slot;
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* claim = reinterpret_cast<Win32Claim*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (claim && message == claim->show_message_) return claim->started_again();
    if (claim && message == claim->quit_message_) return claim->quit_asked();
    return DefWindowProcW(window, message, wparam, lparam);
  }

  HANDLE mutex_;
  UINT show_message_;
  UINT quit_message_;
  std::atomic<bool> ending_{false};
  Thread thread_;
  DWORD window_thread_ = 0;
  std::mutex handler_mutex_;
  std::function<void()> handler_;
  std::function<void()> quit_handler_;
};

enum class Asked { Shown, Ending, Silent };

// Asks the copy's window to show itself; `why` says why it did not answer (Silent).
Asked ask(HWND window, UINT show_message, std::string& why) {
  DWORD copy = 0;
  GetWindowThreadProcessId(window, &copy);
  // The copy brings its settings window to the front, which only the foreground's own process
  // (this start, just launched by the user) may let it do.
  if (copy) AllowSetForegroundWindow(copy);
  DWORD_PTR answer = 0;
  if (SendMessageTimeoutW(window, show_message, 0, 0, SMTO_ABORTIFHUNG, ANSWER_TIMEOUT_MS, &answer))
    return answer == INSTANCE_SHOWN ? Asked::Shown : Asked::Ending;
  const DWORD code = GetLastError();
  if (code == ERROR_INVALID_WINDOW_HANDLE) return Asked::Ending;
  // A hung window or the time-out leave no code, or ERROR_TIMEOUT.
  why = code == 0 || code == ERROR_TIMEOUT ? std::string(NOT_RESPONDING) : windows::system_error_text(code);
  return Asked::Silent;
}

}  // namespace

std::wstring instance_mutex_name(std::string_view identifier) { return L"Local\\" + wide_identifier(identifier); }

std::wstring instance_window_class(std::string_view identifier) { return wide_identifier(identifier) + L".instance"; }

std::wstring instance_show_message(std::string_view identifier) { return wide_identifier(identifier) + L".show"; }

std::wstring instance_quit_message(std::string_view identifier) { return wide_identifier(identifier) + L".quit"; }

std::expected<SessionInstance, std::string> claim_win32_session_instance(std::string_view identifier) {
  if (wide_identifier(identifier).empty()) return SessionInstance{};
  const std::wstring mutex_name = instance_mutex_name(identifier);
  const std::wstring window_class = instance_window_class(identifier);
  const UINT show_message = RegisterWindowMessageW(instance_show_message(identifier).c_str());
  const UINT quit_message = RegisterWindowMessageW(instance_quit_message(identifier).c_str());
  if (!show_message || !quit_message) return SessionInstance{};
  const auto until = std::chrono::steady_clock::now() + WINDOW_WAIT;
  std::string why(NO_WINDOW);
  for (;;) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
    const DWORD made = GetLastError();
    if (mutex && made != ERROR_ALREADY_EXISTS) {
      auto claim = std::make_shared<Win32Claim>(mutex, show_message, quit_message);
      // A copy that cannot be reached gives the mutex back and runs as the only copy.
      if (!claim->open(window_class)) return SessionInstance{};
      return SessionInstance{SessionInstance::Role::First, std::move(claim)};
    }
    // Access denied: a copy of another rank (run as administrator) made it.
    if (!mutex && made != ERROR_ACCESS_DENIED) return SessionInstance{};
    // Not kept open while asking: when the copy ends meanwhile, the mutex goes with it.
    if (mutex) CloseHandle(mutex);
    if (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, window_class.c_str(), nullptr)) {
      switch (ask(window, show_message, why)) {
        case Asked::Shown:
          return SessionInstance{SessionInstance::Role::Reached};
        case Asked::Silent:
          return std::unexpected(std::string(INSTANCE_NOT_ANSWERED) + why);
        case Asked::Ending:
          why = ENDING;  // asked again: this start may become the copy
          break;
      }
    }
    if (std::chrono::steady_clock::now() >= until) break;
    Sleep(RETRY_PAUSE_MS);
  }
  return std::unexpected(std::string(INSTANCE_NOT_ANSWERED) + why);
}

}  // namespace mirelon_dalnik::platform
