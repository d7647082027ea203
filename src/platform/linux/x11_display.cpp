#include "platform/linux/x11_display.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "base/guarded.hpp"

// Xlibint.h is the only way to hook errors per connection (XESetError); it comes last because it
// defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace mirelon_dalnik::platform {
namespace {

// Error counts by connection. The hook runs inside Xlib on the thread that reads the error. Never
// destroyed: the clipboard owner's thread still uses it while the process exits.
Guarded<std::map<Display*, int>>& error_counts() {
  static auto* counts = new Guarded<std::map<Display*, int>>;
  return *counts;
}

int count_error(Display* display, xError*, XExtCodes*, int* result) {
  auto counts = error_counts().lock_checked("x11 error counts");
  if (auto found = counts->find(display); found != counts->end()) ++found->second;
  *result = 0;
  return True;  // handled: the process-wide handler is not called
}

}  // namespace

void init_x11_threads() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

std::expected<X11Display, std::string> X11Display::open() {
  init_x11_threads();
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    const char* name = std::getenv("DISPLAY");
    return std::unexpected(std::string("cannot open the X display \"") + (name ? name : "") + "\"");
  }
  error_counts().lock_checked("x11 error counts")->emplace(display, 0);
  XExtCodes* codes = XAddExtension(display);
  if (codes) XESetError(display, codes->extension, count_error);
  return X11Display(display);
}

X11Display::X11Display(X11Display&& other) noexcept : display_(std::exchange(other.display_, nullptr)) {}

X11Display::~X11Display() {
  if (!display_) return;
  error_counts().lock_checked("x11 error counts")->erase(display_);
  XCloseDisplay(display_);
}

int X11Display::take_errors() {
  auto counts = error_counts().lock_checked("x11 error counts");
  return std::exchange((*counts)[display_], 0);
}

}  // namespace mirelon_dalnik::platform
