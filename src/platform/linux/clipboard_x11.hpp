#pragma once
// The CLIPBOARD selection of X11 as the clipboard. Writing makes this process the selection's
// owner: one owner per process, started on first use, serves the text from a thread and an X
// connection of its own for as long as the process runs or until another program takes the
// selection. Reading asks the current owner for its text on a connection of the call's own and
// waits a bounded time for the answer. X has nothing that holds a selection open, so no attempt
// to open the clipboard ever finds it held.
#include <memory>

#include "platform/clipboard.hpp"

namespace mirelon_dalnik::platform {

// Makes Xlib thread-safe at once (call it before the shell opens its display); the X
// connections are opened on first use.
std::shared_ptr<ClipboardService> make_x11_clipboard_service();

}  // namespace mirelon_dalnik::platform
