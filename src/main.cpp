// Mirelon Dalnik: push-to-talk dictation. The program lives in the shell's event loop.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backends/backends.hpp"

#ifndef _WIN32
namespace {

constexpr const char* WAYLAND_NOTICE =
    "[dalnik] This is a Wayland session: the hotkey is seen only while an X11 (XWayland) window has the "
    "focus, and the text is pasted only into X11 windows.\n";

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return (type && std::strcmp(type, "wayland") == 0) || (display && *display);
}

}  // namespace
#endif

int main() {
#ifndef _WIN32
  // The hotkey and the paste go through X11 only.
  if (wayland_session()) std::fputs(WAYLAND_NOTICE, stderr);
#endif
  const int code = mirelon_dalnik::app::run_program(mirelon_dalnik::backends::desktop_parts());
  // The shell has cleaned up. The program's threads (key-release watchers, async workers, the
  // system services' own threads) are never joined, so the process ends here without running
  // static destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
