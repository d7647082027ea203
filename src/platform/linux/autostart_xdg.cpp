/*
 * Implements launch at login as an XDG autostart desktop entry. The entry's path is a folder
 * lookup joined with the name plus ".desktop". By default that folder comes from XDG_CONFIG_HOME,
 * or else from the home folder. Reading loads the entry with GLib's key-file parser and checks the
 * two switch-off keys; enabling writes a fresh four-key entry; disabling unlinks the file.
 * Failures travel as message strings in std::expected, and a missing entry reads as disabled
 * rather than as an error.
 */
#include "platform/linux/autostart_xdg.hpp"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace mirelon_dalnik::platform {
namespace {

// Owns one GKeyFile for a scope so every early return frees it; copying is deleted because two
// copies would free the same file twice.
struct KeyFile {
  GKeyFile* file = g_key_file_new();
  KeyFile() = default;
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;
  ~KeyFile() { g_key_file_free(file); }
};

// GLib's message, the error freed.
std::string take_message(GError* error) {
  // Copied before the free, since the message text belongs to the error.
  std::string text = error->message;
  g_error_free(error);
  return text;
}

std::string system_text(int code) { return std::generic_category().message(code); }

std::expected<std::filesystem::path, std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // HOME wins when set and non-empty; otherwise the password entry of the real user id is used,
  // with 16384 bytes when sysconf gives no size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int code = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (found && found->pw_dir && *found->pw_dir) return std::filesystem::path(found->pw_dir);
  // getpwuid_r returns 0 with `found` null when the user has no entry, so a zero code reads as "no
  // such user".
  return std::unexpected("cannot find the home folder: " + (code ? system_text(code) : std::string("no such user")));
}

// True when `key` in the entry's group holds that boolean; an absent or malformed value is no
// answer.
bool has_boolean(GKeyFile* file, std::string_view key, bool wanted) {
  GError* error = nullptr;
  std::string name(key);
  gboolean value = g_key_file_get_boolean(file, DESKTOP_ENTRY_GROUP.data(), name.c_str(), &error);
  if (error) {
    g_error_free(error);
    return false;
  }
  return static_cast<bool>(value) == wanted;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_autostart_dir() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return std::filesystem::path(config) / "autostart";
  auto home = home_dir();
  if (!home) return std::unexpected(std::move(home.error()));
  return *home / ".config" / "autostart";
}

std::expected<std::string, std::string> running_executable() {
  std::error_code error;
  // The /proc/self/exe link names the running program's file; a failure to read it becomes the
  // message.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("cannot find the running program: " + error.message());
  return path.string();
}

// Example: `/opt/a b$x` becomes `"/opt/a b\$x"` and `50%` becomes `"50%%"`, the doubled percent
// being a literal percent sign.
std::string desktop_exec_value(std::string_view executable) {
  std::string value = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') value += '\\';
    value += c;
    // A lone % would start a field code.
    if (c == '%') value += '%';
  }
  value += '"';
  return value;
}

XdgAutostart::XdgAutostart(std::string name, std::expected<std::string, std::string> executable, FolderLookup folder)
    : name_(std::move(name)), executable_(std::move(executable)), folder_(std::move(folder)) {}

std::expected<std::filesystem::path, std::string> XdgAutostart::entry_path() const {
  auto folder = folder_();
  // Both sides share one expected type, so the lookup's error passes through unchanged.
  if (!folder) return folder;
  return *folder / (name_ + ".desktop");
}

std::expected<bool, std::string> XdgAutostart::startup_launch_enabled() {
  auto path = entry_path();
  if (!path) return std::unexpected(std::move(path.error()));
  KeyFile entry;
  GError* error = nullptr;
  if (!g_key_file_load_from_file(entry.file, path->c_str(), G_KEY_FILE_NONE, &error)) {
    // A missing file is the usual disabled state; other load failures, such as unreadable or
    // malformed files, are reported.
    if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      g_error_free(error);
      return false;
    }
    return std::unexpected(take_message(error));
  }
  // has_boolean answers false for absent keys, so an entry without either key counts as enabled.
  if (has_boolean(entry.file, "Hidden", true)) return false;
  if (has_boolean(entry.file, GNOME_AUTOSTART_ENABLED_KEY, false)) return false;
  return true;
}

std::expected<void, std::string> XdgAutostart::enable_startup_launch() {
  if (!executable_) return std::unexpected(executable_.error());
  // Desktop entries are UTF-8 text; a path that is not cannot be written into one.
  if (!g_utf8_validate(executable_->data(), static_cast<gssize>(executable_->size()), nullptr) ||
      executable_->find('\0') != std::string::npos)
    return std::unexpected("the program's path cannot be written into a desktop entry: it is not UTF-8 text");
  auto path = entry_path();
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code made;
  // No error arises when the folder already exists.
  std::filesystem::create_directories(path->parent_path(), made);
  if (made) return std::unexpected(made.message());

  KeyFile entry;
  const char* group = DESKTOP_ENTRY_GROUP.data();
  g_key_file_set_string(entry.file, group, "Type", "Application");
  g_key_file_set_string(entry.file, group, "Name", name_.c_str());
  g_key_file_set_string(entry.file, group, "Exec", desktop_exec_value(*executable_).c_str());
  g_key_file_set_boolean(entry.file, group, "Terminal", FALSE);
  GError* error = nullptr;
  // Written to a temporary file and renamed over the entry.
  if (!g_key_file_save_to_file(entry.file, path->c_str(), &error)) return std::unexpected(take_message(error));
  return {};
}

std::expected<void, std::string> XdgAutostart::disable_startup_launch() {
  auto path = entry_path();
  if (!path) return std::unexpected(std::move(path.error()));
  // A missing entry makes unlink fail, and that failure is reported as text.
  if (::unlink(path->c_str()) != 0) return std::unexpected(system_text(errno));
  return {};
}

std::shared_ptr<LaunchAtLogin> make_xdg_autostart(std::string name) {
  // A failure to find the executable is kept, so reading and disabling still work and only
  // enabling reports it.
  return std::make_shared<XdgAutostart>(std::move(name), running_executable());
}

}  // namespace mirelon_dalnik::platform
