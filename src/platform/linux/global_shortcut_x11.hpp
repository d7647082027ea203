#pragma once
// Global hotkeys on X11: passive key grabs on the root window over a connection of the backend's
// own, read by a thread of its own; key state from the server's keymap.
#include <memory>

#include "platform/global_shortcut.hpp"

namespace mirelon_dalnik::platform {

// Opens the display named by $DISPLAY when the service starts; without one every grab fails
// with the reason.
std::shared_ptr<ShortcutBackend> make_x11_shortcut_backend();

}  // namespace mirelon_dalnik::platform
