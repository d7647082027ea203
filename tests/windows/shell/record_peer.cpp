// Writes what it was started with to the file named by the record variable, whole or not at all:
// the record is written beside it and then renamed into place.
#include <fstream>

#include "peer_support.hpp"
#include "platform/windows/folders_win32.hpp"
#include "platform/windows/installer_win32.hpp"
#include "platform/windows/win32_text.hpp"

using namespace mirelon_dalnik::platform;

int wmain() {
  std::wstring target(32768, L'\0');
  DWORD units = GetEnvironmentVariableW(test::RECORD_VARIABLE, target.data(), static_cast<DWORD>(target.size()));
  if (units == 0 || units >= target.size()) return 2;
  target.resize(units);

  auto executable = windows::executable_path();
  std::string record = windows::to_utf8(GetCommandLineW()).value_or("?");
  record.push_back('\0');
  record += executable ? windows::to_utf8(executable->native()).value_or("?") : "error: " + executable.error();
  record.push_back('\0');
  for (const auto& argument : make_win32_installer_service()->own_arguments()) {
    record += argument;
    record.push_back('\0');
  }

  std::wstring partial = target + L".partial";
  {
    std::ofstream out(std::filesystem::path(partial), std::ios::binary | std::ios::trunc);
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
    if (!out) return 3;
  }
  return MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
