#include "platform/windows/folders_win32.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>

#include "platform/windows/win32_text.hpp"

namespace mirelon_dalnik::platform::windows {
namespace {

constexpr std::string_view NO_ROAMING_FOLDER = "no roaming application-data folder: ";
constexpr std::string_view NO_LOCAL_FOLDER = "no local application-data folder: ";
constexpr std::string_view NO_TEMP_FOLDER = "no temporary folder: ";
constexpr std::string_view NO_EXECUTABLE_PATH = "no path of the running program: ";
// Beyond the longest path the system accepts (32,767 UTF-16 units).
constexpr DWORD PATH_UNITS_MAX = 32768;

struct TaskMemDeleter {
  void operator()(wchar_t* text) const { CoTaskMemFree(text); }
};

std::filesystem::path without_trailing_separator(std::filesystem::path path) {
  // "C:\" keeps its separator: it is the root, not a trailing one.
  if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
  return path;
}

std::expected<std::string, std::string> known_folder(REFKNOWNFOLDERID id, std::string_view missing) {
  wchar_t* found = nullptr;
  HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &found);
  // The caller frees the buffer even when the call fails.
  std::unique_ptr<wchar_t, TaskMemDeleter> owned(found);
  if (FAILED(result)) {
    // A system error wrapped in an HRESULT is told by its own number.
    auto code = HRESULT_FACILITY(result) == FACILITY_WIN32 ? HRESULT_CODE(result) : static_cast<DWORD>(result);
    return std::unexpected(std::string(missing) + system_error_text(code));
  }
  auto text = to_utf8(found);
  if (!text) return std::unexpected(std::string(missing) + "the path is not valid UTF-16");
  return std::move(*text);
}

}  // namespace

std::expected<std::string, std::string> roaming_app_data_dir() {
  return known_folder(FOLDERID_RoamingAppData, NO_ROAMING_FOLDER);
}

std::expected<std::string, std::string> local_app_data_dir() {
  return known_folder(FOLDERID_LocalAppData, NO_LOCAL_FOLDER);
}

std::expected<std::filesystem::path, std::string> temp_folder() {
  auto folder = sized_text([](wchar_t* buffer, DWORD units) { return GetTempPathW(units, buffer); });
  if (!folder) return std::unexpected(std::string(NO_TEMP_FOLDER) + system_error_text(GetLastError()));
  return without_trailing_separator(std::filesystem::path(*folder));
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD units = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (units == 0) return std::unexpected(std::string(NO_EXECUTABLE_PATH) + system_error_text(GetLastError()));
    // A result that fills the buffer was cut short.
    if (units < buffer.size()) {
      buffer.resize(units);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= PATH_UNITS_MAX)
      return std::unexpected(std::string(NO_EXECUTABLE_PATH) + system_error_text(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(std::min<std::size_t>(buffer.size() * 2, PATH_UNITS_MAX));
  }
}

}  // namespace mirelon_dalnik::platform::windows
