#pragma once
// Launch at login on Linux desktops by the XDG autostart convention: a desktop entry in the
// user's autostart folder that starts the program at log-in. It counts as enabled while the
// entry exists and is not switched off (Hidden=true, or X-GNOME-Autostart-enabled=false).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/autostart.hpp"

namespace mirelon_dalnik::platform {

inline constexpr std::string_view DESKTOP_ENTRY_GROUP = "Desktop Entry";
inline constexpr std::string_view GNOME_AUTOSTART_ENABLED_KEY = "X-GNOME-Autostart-enabled";

// $XDG_CONFIG_HOME/autostart; ~/.config/autostart when XDG_CONFIG_HOME is unset, empty or not
// absolute. Looked up on every call.
std::expected<std::filesystem::path, std::string> user_autostart_dir();

// The full path of the running executable.
std::expected<std::string, std::string> running_executable();

// The Exec value that starts `executable` with no arguments: the path as one quoted argument,
// with the desktop-entry escapes for ", `, $, \ and %. (The key-file escapes are added when the
// value is written.)
std::string desktop_exec_value(std::string_view executable);

class XdgAutostart final : public LaunchAtLogin {
 public:
  using FolderLookup = std::function<std::expected<std::filesystem::path, std::string>()>;

  // The entry is `name` + ".desktop" and is shown under `name`; `executable` is what it starts
  // (its error is reported when enabling).
  XdgAutostart(std::string name, std::expected<std::string, std::string> executable,
               FolderLookup folder = user_autostart_dir);

  std::expected<std::filesystem::path, std::string> entry_path() const;

  std::expected<bool, std::string> startup_launch_enabled() override;
  // Writes the entry afresh (replacing a switched-off one), creating the folder when needed.
  std::expected<void, std::string> enable_startup_launch() override;
  std::expected<void, std::string> disable_startup_launch() override;

 private:
  std::string name_;
  std::expected<std::string, std::string> executable_;
  FolderLookup folder_;
};

// The entry named `name` for the running executable in the user's autostart folder.
std::shared_ptr<LaunchAtLogin> make_xdg_autostart(std::string name);

}  // namespace mirelon_dalnik::platform
