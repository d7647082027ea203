#include "platform/linux/x11_application.hpp"

#include <X11/extensions/XRes.h>

namespace mirelon_dalnik::platform {
namespace {

// The process of the client that made `resource`; none when the server does not know it.
std::optional<pid_t> process_of(Display* display, XID resource) {
  XResClientIdSpec spec{resource, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return std::nullopt;
  std::optional<pid_t> process;
  for (long i = 0; i < count && !process; ++i) {
    if (pid_t pid = XResGetClientPid(&values[i]); pid > 0) process = pid;
  }
  XResClientIdsDestroy(count, values);
  return process;
}

// The server gives every client the same mask; none without the X-Resource extension.
std::optional<XID> resource_mask(Display* display) {
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return std::nullopt;
  int count = 0;
  XResClient* clients = nullptr;
  if (!XResQueryClients(display, &count, &clients)) return std::nullopt;
  std::optional<XID> mask;
  if (count > 0) mask = clients[0].resource_mask;
  XFree(clients);
  return mask;
}

// The deepest window under the pointer, where the keys go when the focus follows it.
Window window_under_pointer(Display* display) {
  Window window = DefaultRootWindow(display);
  for (;;) {
    Window root, child = None;
    int root_x, root_y, x, y;
    unsigned int buttons;
    if (!XQueryPointer(display, window, &root, &child, &root_x, &root_y, &x, &y, &buttons) || child == None) {
      return window;
    }
    window = child;
  }
}

}  // namespace

std::optional<X11Application> focused_application(Display* display) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == PointerRoot) focus = window_under_pointer(display);
  if (focus == None || focus == DefaultRootWindow(display)) return std::nullopt;
  auto mask = resource_mask(display);
  if (!mask) return X11Application{};
  return X11Application{focus & ~*mask, *mask, process_of(display, focus)};
}

bool belongs_to(Display* display, const X11Application& application, Window window) {
  if (application.resource_mask == 0) return true;
  if ((window & ~application.resource_mask) == application.client_base) return true;
  if (!application.process) return false;
  auto process = process_of(display, window);
  return process && *process == *application.process;
}

}  // namespace mirelon_dalnik::platform
