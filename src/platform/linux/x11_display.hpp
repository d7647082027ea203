#pragma once
// A private X connection for one service. Xlib is made thread-safe before its first use, and the
// server's errors on the connection are counted here: they never reach the process-wide error
// handler, which GTK owns and whose default ends the process.
#include <X11/Xlib.h>

#include <expected>
#include <string>

namespace mirelon_dalnik::platform {

// XInitThreads, once, before any other Xlib call of this process; main calls it through
// the service factories before the shell opens its display.
void init_x11_threads();

class X11Display {
 public:
  // The display named by $DISPLAY; an error text when it cannot be opened.
  static std::expected<X11Display, std::string> open();

  X11Display(X11Display&& other) noexcept;
  X11Display& operator=(X11Display&&) = delete;
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;
  ~X11Display();

  Display* get() const { return display_; }
  // How many errors the server reported on this connection since the last call. XSync first to
  // see the errors of every request made so far.
  int take_errors();

 private:
  explicit X11Display(Display* display) : display_(display) {}
  Display* display_;
};

}  // namespace mirelon_dalnik::platform
