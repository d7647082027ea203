/*
 * Registers window classes and starts message-only windows, each on a thread of its own. The
 * caller blocks on a promise that the new thread fulfils with either the window handle or an
 * error. It fulfils it once the class is registered and the window is made, and before the thread
 * enters its message loop. Only then does the caller get the handle, the window's thread id and
 * the thread.
 */
#include "platform/windows/window_class.hpp"

#include <future>
#include <utility>

#include "platform/windows/win32_text.hpp"

namespace mirelon_dalnik::platform::windows {

std::expected<void, std::string> register_window_class(const wchar_t* name, WNDPROC procedure, HCURSOR cursor) {
  WNDCLASSEXW type{};
  type.cbSize = sizeof(type);
  type.lpfnWndProc = procedure;
  type.hInstance = GetModuleHandleW(nullptr);
  type.hCursor = cursor;
  type.lpszClassName = name;
  // A class that this module registered earlier counts as success, so windows that use the same
  // class name share it.
  if (!RegisterClassExW(&type) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return std::unexpected(system_error_text(GetLastError()));
  return {};
}

std::expected<MessageWindow, std::string> start_message_window(const wchar_t* class_name, WNDPROC procedure,
                                                               std::shared_ptr<void> state, std::string_view what) {
  // The promise is shared so that it stays alive for the thread's closure after this function has
  // returned.
  auto made = std::make_shared<std::promise<std::expected<HWND, std::string>>>();
  auto window = made->get_future();
  std::wstring name(class_name);
  auto body = [name, procedure, state = std::move(state), made, what = std::string(what)] {
    if (auto registered = register_window_class(name.c_str(), procedure); !registered) {
      made->set_value(std::unexpected("cannot make " + what + ": " + registered.error()));
      return;
    }
    HWND created =
        CreateWindowExW(0, name.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!created) {
      made->set_value(std::unexpected("cannot make " + what + ": " + system_error_text(GetLastError())));
      return;
    }
    // Before the loop: a message from another thread is handled only once the loop runs.
    SetWindowLongPtrW(created, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state.get()));
    made->set_value(created);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    if (IsWindow(created)) DestroyWindow(created);
  };
  auto thread = try_spawn_thread(std::move(body));
  if (!thread) return std::unexpected("cannot start " + std::string(what) + " thread: " + thread.error());
  // Blocks until the thread has either failed or made the window. On failure the thread has
  // already returned, so the join does not wait on a message loop.
  auto opened = window.get();
  if (!opened) {
    (void)thread->join();
    return std::unexpected(std::move(opened.error()));
  }
  // The thread id is that of the thread that created the window, which lets a caller post WM_QUIT
  // to that thread to end its loop.
  return MessageWindow{*opened, GetWindowThreadProcessId(*opened, nullptr), std::move(*thread)};
}

}  // namespace mirelon_dalnik::platform::windows
