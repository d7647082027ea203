#pragma once
// Which application an X window belongs to: the client that made it (every client's resource ids
// share one base outside the server's resource mask) and, through the X-Resource extension, the
// process behind that client, since a program may talk to the server on more than one connection.
#include <X11/Xlib.h>
#include <sys/types.h>

#include <optional>

namespace mirelon_dalnik::platform {

struct X11Application {
  XID client_base = 0;
  // 0: the server cannot tell clients apart (no X-Resource extension); every window counts.
  XID resource_mask = 0;
  std::optional<pid_t> process;
};

// The application whose window has the keyboard focus (with the focus following the pointer, the
// window under the pointer); none when no window has the focus.
std::optional<X11Application> focused_application(Display* display);

// Whether `window` belongs to `application`: made by the same client, or by a client of the same
// process. May ask the server.
bool belongs_to(Display* display, const X11Application& application, Window window);

}  // namespace mirelon_dalnik::platform
