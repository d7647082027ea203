// Mirelon Dalnik: push-to-talk dictation. The program lives in the shell's event loop.
#include <cstdio>
#include <cstdlib>

#include "backends/backends.hpp"

int main() {
  const int code = mirelon_dalnik::app::run_program(mirelon_dalnik::backends::desktop_parts());
  // The shell has cleaned up. The program's threads (key-release watchers, async workers, the
  // system services' own threads) are never joined, so the process ends here without running
  // static destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
