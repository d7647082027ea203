#pragma once
// The window classes of the program's Win32 windows, and the message-only windows that live on a
// thread of their own.
#include <windows.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/thread.hpp"

namespace mirelon_dalnik::platform::windows {

// Registers a window class of this module, or finds it registered already: every window of the
// process that needs the class shares it. The error is the system's text. A cursor only for
// windows that show one.
std::expected<void, std::string> register_window_class(const wchar_t* name, WNDPROC procedure,
                                                       HCURSOR cursor = nullptr);

// A message-only window and the thread that owns it and pumps its messages.
struct MessageWindow {
  HWND window = nullptr;
  DWORD thread_id = 0;
  // Ends once WM_QUIT reaches the thread; the window is destroyed then if it is still there.
  Thread thread;
};

// Starts a thread that makes a message-only window of class `class_name` (registered with
// `procedure`) and pumps its messages. `state` is the window's GWLP_USERDATA, in place before any
// other thread can reach the window, and is held by the thread until it ends. The errors name
// `what`: "cannot start <what> thread: ..." and "cannot make <what>: ...".
std::expected<MessageWindow, std::string> start_message_window(const wchar_t* class_name, WNDPROC procedure,
                                                               std::shared_ptr<void> state, std::string_view what);
// The same with a state that outlives the thread.
inline std::expected<MessageWindow, std::string> start_message_window(const wchar_t* class_name, WNDPROC procedure,
                                                                      void* state, std::string_view what) {
  return start_message_window(class_name, procedure, std::shared_ptr<void>(std::shared_ptr<void>(), state), what);
}

}  // namespace mirelon_dalnik::platform::windows
