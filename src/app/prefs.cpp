#include "app/prefs.hpp"

#include <expected>
#include <fstream>

#include "base/replace_file.hpp"
#include "json/json.hpp"
#include "shell/shell.hpp"

namespace mirelon_dalnik::app {
namespace {

constexpr std::string_view PREFS_RECORD = "struct Prefs";
constexpr std::string_view HOTKEY_KEY = "hotkey";
constexpr std::string_view SOUNDS_KEY = "sounds";

// The file and the compact form differ only in their white space.
struct Layout {
  std::string_view open, colon, comma, close;
};
constexpr Layout FILE_LAYOUT{"{\n  ", ": ", ",\n  ", "\n}"};
constexpr Layout COMPACT_LAYOUT{"{", ":", ",", "}"};

void write_prefs(std::string& out, const Prefs& prefs, const Layout& layout) {
  out += layout.open;
  json::write_string(out, HOTKEY_KEY);
  out += layout.colon;
  json::write_string(out, prefs.hotkey);
  out += layout.comma;
  json::write_string(out, SOUNDS_KEY);
  out += layout.colon;
  out += prefs.sounds ? "true" : "false";
  out += layout.close;
}

// The whole file, or none when it is missing, not a plain file (a folder in its place), larger
// than PREFS_MAX_BYTES or cannot be read. At most one byte past the cap is read, so a huge file
// costs no time or memory. The stream retries interrupted reads itself.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  while (bytes.size() <= PREFS_MAX_BYTES && (in.read(chunk, sizeof chunk) || in.gcount() > 0))
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad() || bytes.size() > PREFS_MAX_BYTES) return std::nullopt;
  return bytes;
}

}  // namespace

Prefs default_prefs() { return Prefs{std::string(DEFAULT_HOTKEY), true}; }

// The folder of the file: the shell's configuration folder, else the temporary folder; made
// with its parents, errors ignored (a folder that cannot be made fails the read or write later).
std::filesystem::path prefs_path_in(std::expected<std::string, std::string> config_dir) {
  std::filesystem::path folder;
  std::error_code ec;
  if (config_dir)
    folder = std::move(*config_dir);
  else
    folder = std::filesystem::temp_directory_path(ec) / APP_FOLDER_NAME;
  std::filesystem::create_directories(folder, ec);
  return folder / PREFS_FILE;
}

std::filesystem::path prefs_path(const shell::AppHandle& app) { return prefs_path_in(app.app_config_dir()); }

std::string expected_prefs() { return std::string(PREFS_RECORD); }

std::optional<Prefs> parse_prefs(std::string_view bytes) {
  auto value = json::parse_strict(bytes);
  if (!value) return std::nullopt;
  auto record =
      json::read_record(*value, PREFS_RECORD, {{HOTKEY_KEY, json::Kind::String}, {SOUNDS_KEY, json::Kind::Bool}});
  if (!record) return std::nullopt;
  return Prefs{(*record)[0]->get<std::string>(), (*record)[1]->get<bool>()};
}

Prefs read_prefs_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return default_prefs();
  return parse_prefs(*bytes).value_or(default_prefs());
}

std::string prefs_file_bytes(const Prefs& prefs) {
  std::string out;
  write_prefs(out, prefs, FILE_LAYOUT);
  return out;
}

void prefs_to_json(const Prefs& prefs, std::string& writer) { write_prefs(writer, prefs, COMPACT_LAYOUT); }

std::expected<void, std::string> write_prefs_file(const std::filesystem::path& path, const Prefs& prefs) {
  auto replaced = replace_file_contents(path, prefs_file_bytes(prefs));
  if (!replaced) return std::unexpected(std::string(PREFS_NOT_SAVED) + replaced.error());
  return {};
}

}  // namespace mirelon_dalnik::app
