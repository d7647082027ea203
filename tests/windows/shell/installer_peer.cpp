// installer_peer FILE PARAMETERS MARKER: starts FILE with PARAMETERS through start_and_exit, whose
// clean-up writes "cleaned" to MARKER. Exit code 0 only from start_and_exit itself; when it returns
// an error instead, MARKER holds "not started: " and the error, and the exit code is 4.
#include <fstream>

#include "platform/windows/installer_win32.hpp"
#include "platform/windows/win32_text.hpp"

using namespace mirelon_dalnik::platform;

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  InstallerCommand command{windows::to_utf8(argv[1]).value_or(""), windows::to_utf8(argv[2]).value_or("")};
  std::filesystem::path marker(argv[3]);
  auto started = make_win32_installer_service()->start_and_exit(command, [&] { std::ofstream(marker) << "cleaned"; });
  if (started) return 3;
  std::ofstream(marker) << "not started: " << started.error();
  return 4;
}
