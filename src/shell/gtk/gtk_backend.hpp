#pragma once
// The desktop backend: GTK 3 windows with WebKitGTK pages, tray icons, and the GLib main loop as
// the UI thread's loop.
#include <memory>

#include "shell/backend.hpp"

namespace mirelon_dalnik::shell {

std::unique_ptr<Backend> make_gtk_backend();

}  // namespace mirelon_dalnik::shell
