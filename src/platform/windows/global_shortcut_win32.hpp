#pragma once
// Global hotkeys on Windows: RegisterHotKey without key repeat, on a hidden message-only window
// that a thread of the backend's own creates and pumps, so that presses arrive whatever the
// shell's own loop is doing. Grabs are handed to that thread, because a hotkey belongs to the
// thread of its window. Key state comes from GetAsyncKeyState.
#include <memory>

#include "platform/global_shortcut.hpp"

namespace mirelon_dalnik::platform {

// The window and its thread are made when the service starts; if they cannot be, every grab
// fails with the reason.
std::shared_ptr<ShortcutBackend> make_win32_shortcut_backend();

}  // namespace mirelon_dalnik::platform
