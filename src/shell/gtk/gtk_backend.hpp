#pragma once
// The desktop backend: GTK 3 windows with WebKitGTK pages, tray icons, and the GLib main loop as
// the UI thread's loop.
#include <memory>
#include <string>
#include <vector>

#include "shell/backend.hpp"

namespace mirelon_dalnik::shell {

std::unique_ptr<Backend> make_gtk_backend();

// What GTK and WebKit take from the environment only, set for this process before either starts:
// call it at start-up, while the process has one thread. A value the user set stays. Returns the
// names this process set (or found with its own value, as after a restart): its own helper
// processes inherit them, programs it starts for the user must not.
std::vector<std::string> prepare_gtk_environment();

}  // namespace mirelon_dalnik::shell
