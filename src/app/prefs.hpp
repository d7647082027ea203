#pragma once
// The user's preferences and their file "prefs.json".
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirelon_dalnik::shell {
class AppHandle;
}

namespace mirelon_dalnik::app {

inline constexpr std::string_view PREFS_FILE = "prefs.json";
// A file larger than this is read as damaged: the real file is a few dozen bytes.
inline constexpr std::size_t PREFS_MAX_BYTES = 64 * 1024;
inline constexpr std::string_view DEFAULT_HOTKEY = "ctrl+space";
inline constexpr std::string_view APP_FOLDER_NAME = "mirelon-dalnik";
// Followed by the system's reason, for example "No space left on device".
inline constexpr std::string_view PREFS_NOT_SAVED = "The settings could not be saved: ";

struct Prefs {
  std::string hotkey;
  bool sounds = true;
  bool operator==(const Prefs&) const = default;
};

Prefs default_prefs();

// The full path of "prefs.json", after making sure its folder exists.
std::filesystem::path prefs_path(const shell::AppHandle& app);
// The same from the shell's answer for the configuration folder: on an error the temporary folder
// joined with APP_FOLDER_NAME.
std::filesystem::path prefs_path_in(std::expected<std::string, std::string> config_dir);

// The text expected_prefs gives for error descriptions of the reader.
std::string expected_prefs();

// Reads the file by the reading rules; any failure gives default_prefs, silently.
Prefs read_prefs_file(const std::filesystem::path& path);
// Parses file content by the reading rules; none on any failure.
std::optional<Prefs> parse_prefs(std::string_view bytes);

// The exact bytes of the file (indented) and the compact form.
std::string prefs_file_bytes(const Prefs& prefs);
void prefs_to_json(const Prefs& prefs, std::string& writer);

// Replaces the whole file at once: a failure, or the end of the process at any moment, leaves the
// old file whole. The error is PREFS_NOT_SAVED followed by the system's reason.
std::expected<void, std::string> write_prefs_file(const std::filesystem::path& path, const Prefs& prefs);

}  // namespace mirelon_dalnik::app
