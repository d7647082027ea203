#include "platform/windows/installer_win32.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/folders_win32.hpp"
#include "platform/windows/opener_win32.hpp"
#include "platform/windows/win32_text.hpp"

namespace mirelon_dalnik::platform {
namespace {

using windows::to_utf8;
using windows::to_wide;

constexpr std::string_view UNUSABLE_COMMAND = "The installer command is not valid UTF-8 or holds a NUL character.";
constexpr std::string_view NOT_STARTED = "The installer could not be started: ";

struct LocalDeleter {
  void operator()(wchar_t** vector) const { LocalFree(vector); }
};

// An argument that is not valid UTF-16 keeps its place, its broken units as U+FFFD.
std::string utf8_replacing(const wchar_t* text) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string narrow(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), bytes, nullptr, nullptr);
  narrow.pop_back();  // the terminator
  return narrow;
}

class Win32InstallerService final : public InstallerService {
 public:
  std::expected<void, std::string> available() const override { return {}; }

  std::expected<std::filesystem::path, std::string> temp_dir() const override { return windows::temp_folder(); }

  // An empty value names no folder: msiexec is then found on the search path.
  std::optional<std::string> system_root() const override {
    auto root = windows::sized_text(
        [](wchar_t* buffer, DWORD units) { return GetEnvironmentVariableW(L"SYSTEMROOT", buffer, units); });
    if (!root) return std::nullopt;
    return to_utf8(*root);
  }

  // The system's own split of the command line, the rules every C runtime follows.
  std::vector<std::string> own_arguments() const override {
    int count = 0;
    std::unique_ptr<wchar_t*, LocalDeleter> vector(CommandLineToArgvW(GetCommandLineW(), &count));
    std::vector<std::string> arguments;
    if (!vector) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(utf8_replacing(vector.get()[i]));
    return arguments;
  }

  std::expected<void, std::string> start_and_exit(const InstallerCommand& command,
                                                  const std::function<void()>& clean_up) override {
    auto file = to_wide(command.file);
    auto parameters = to_wide(command.parameters);
    if (!file || !parameters || command.file.find('\0') != std::string::npos ||
        command.parameters.find('\0') != std::string::npos)
      return std::unexpected(std::string(UNUSABLE_COMMAND));
    // A start that the system refuses (policy, antivirus, a missing file) leaves the program as it
    // was: the clean-up runs only once the installer is on its way.
    if (auto started = windows::shell_open(*file, &*parameters); !started)
      return std::unexpected(std::string(NOT_STARTED) + started.error());
    if (clean_up) clean_up();
    ExitProcess(0);
  }
};

}  // namespace

std::shared_ptr<InstallerService> make_win32_installer_service() { return std::make_shared<Win32InstallerService>(); }

}  // namespace mirelon_dalnik::platform
