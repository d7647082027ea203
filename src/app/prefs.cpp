#include "app/prefs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <fstream>
#include <system_error>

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

// The whole file, or none when it is missing, not a plain file (a folder in its place) or
// cannot be read. The stream retries interrupted reads itself.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::unexpected<std::string> not_saved(int error) {
  return std::unexpected(std::string(PREFS_NOT_SAVED) + std::generic_category().message(error));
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
  auto record = json::read_record(*value, PREFS_RECORD,
                                  {{HOTKEY_KEY, json::Kind::String}, {SOUNDS_KEY, json::Kind::Bool}});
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

// Written to a fresh temporary file beside the old one, flushed to the disk and renamed over it,
// so that a failure or a crash at any moment leaves either the old file or the new one, whole.
std::expected<void, std::string> write_prefs_file(const std::filesystem::path& path, const Prefs& prefs) {
  const std::string bytes = prefs_file_bytes(prefs);
  std::string temporary = path.string() + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return not_saved(errno);
  auto fail = [&](int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return not_saved(error);
  };
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the folder; the new file is in place either way.
  int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
  return {};
}

}  // namespace mirelon_dalnik::app
