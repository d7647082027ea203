#pragma once
// Starting a downloaded installer: the system's way to run it, and the facts about this process
// that its command line needs.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirelon_dalnik::platform {

// What the system shell's "open" action is given: the file to open and one parameter text.
struct InstallerCommand {
  std::string file;
  std::string parameters;
  bool operator==(const InstallerCommand&) const = default;
};

class InstallerService {
 public:
  virtual ~InstallerService() = default;

  // Nothing when installers can be started here, else why not. Asked before anything is written.
  virtual std::expected<void, std::string> available() const = 0;

  // The system's temporary folder.
  virtual std::expected<std::filesystem::path, std::string> temp_dir() const = 0;

  // The Windows folder (SYSTEMROOT), when the system names one.
  virtual std::optional<std::string> system_root() const = 0;

  // This program's own command-line arguments, without the program path.
  virtual std::vector<std::string> own_arguments() const = 0;

  // Starts the command through the shell's "open" action, then runs `clean_up` and ends the
  // process with exit code 0. Returns where that cannot happen: with the reason the installer
  // was not started (nothing cleaned up, the program goes on), or from a test double.
  virtual std::expected<void, std::string> start_and_exit(const InstallerCommand& command,
                                                          const std::function<void()>& clean_up) = 0;
};

}  // namespace mirelon_dalnik::platform
