/*
 * Turns downloaded installer bytes into a started installer. install_update classifies the bytes
 * with installer_kind, asks the InstallerService whether installing is possible and for its
 * temporary directory, makes a private folder with a random suffix, writes the installer there
 * under installer_file_name, and builds the launch command with installer_command, whose arguments
 * pass through quote_argument. Paths cross between std::string and std::filesystem::path only as
 * UTF-8, through utf8_path and path_text. The folder is removed when writing or starting fails;
 * after a successful start it is kept.
 */
#include "update/install.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/fatal.hpp"
#include "config/app_config.hpp"

namespace mirelon_dalnik::update {
namespace {

constexpr std::array<std::uint8_t, 8> COMPOUND_FILE_SIGNATURE = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Six characters from the 62-character alphabet give 62^6, about 5.7e10, possible names for each
// prefix.
constexpr std::size_t RANDOM_SUFFIX_LENGTH = 6;
// Each attempt draws a new suffix; only a name that already exists leads to another attempt.
constexpr int FOLDER_ATTEMPTS = 100;

std::string random_suffix() {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // randombytes_uniform needs an initialised libsodium; sodium_init may be called again on later
  // calls, and its failure stops the program.
  if (sodium_init() < 0) fatal("libsodium initialised", "sodium_init failed");
  std::string suffix;
  // randombytes_uniform returns an unbiased index below the alphabet size, so each of the 62
  // characters is equally likely.
  for (std::size_t i = 0; i < RANDOM_SUFFIX_LENGTH; ++i)
    suffix.push_back(ALPHABET[randombytes_uniform(static_cast<std::uint32_t>(ALPHABET.size()))]);
  return suffix;
}

// The bytes are taken as UTF-8 through std::u8string, so a non-ASCII version or product name is
// not read in the narrow system encoding.
std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The inverse of utf8_path: the path's UTF-8 bytes copied into a std::string, used for error text
// and for the command line.
std::string path_text(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::unexpected<UpdateError> io_error(std::string what) {
  return std::unexpected(UpdateError{UpdateErrorKind::Io, std::move(what)});
}

// A folder of our own under `parent`, made with a new random name (creation fails if it exists).
std::expected<std::filesystem::path, UpdateError> create_updater_folder(const std::filesystem::path& parent,
                                                                        std::string_view version) {
  std::string prefix = updater_folder_prefix(version);
  for (int attempt = 0; attempt < FOLDER_ATTEMPTS; ++attempt) {
    auto folder = parent / utf8_path(prefix + random_suffix());
    std::error_code ec;
    // create_directory returns false with no error when the name already exists, the only case
    // that retries; any other failure is returned at once with the path.
    if (std::filesystem::create_directory(folder, ec)) {
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                   ec);
      return folder;
    }
    if (ec) return io_error(path_text(folder) + ": " + ec.message());
  }
  return io_error("no free folder name under " + path_text(parent));
}

bool write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing before the state check makes a failure during the final flush count as a failed write,
  // not only a failed open or write call.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

// Each signature test checks the length first, so an empty or short input yields nullopt instead
// of reading past its end.
std::optional<InstallerKind> installer_kind(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 2 && bytes[0] == 0x4D && bytes[1] == 0x5A) return InstallerKind::Nsis;
  if (bytes.size() >= COMPOUND_FILE_SIGNATURE.size() &&
      std::equal(COMPOUND_FILE_SIGNATURE.begin(), COMPOUND_FILE_SIGNATURE.end(), bytes.begin()))
    return InstallerKind::Msi;
  return std::nullopt;
}

std::string updater_folder_prefix(std::string_view version) {
  return std::string(config::PRODUCT_NAME) + "-" + std::string(version) + "-updater-";
}

std::string installer_file_name(std::string_view version, InstallerKind kind) {
  return std::string(config::PRODUCT_NAME) + "-" + std::string(version) + "-installer" +
         (kind == InstallerKind::Nsis ? ".exe" : ".msi");
}

std::string quote_argument(std::string_view argument) {
  // An empty argument does not take this shortcut: it becomes two quotation marks, so it still
  // stays a separate argument.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(argument);
  std::string out = "\"";
  // Backslashes are counted, not copied, until the next character shows whether they precede a
  // quote. Example: a\"b becomes "a\\\"b", the one backslash doubled and one more escaping the
  // quote.
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quotation mark follows them.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

platform::InstallerCommand installer_command(InstallerKind kind, const std::string& installer_path,
                                             const std::vector<std::string>& own_arguments,
                                             const std::optional<std::string>& system_root) {
  std::vector<std::string> quoted;
  for (const auto& argument : own_arguments) quoted.push_back(quote_argument(argument));
  auto join = [](const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
      if (!text.empty()) text.push_back(' ');
      text += part;
    }
    return text;
  };

  if (kind == InstallerKind::Nsis) {
    // The four switches come first, then each of our arguments already quoted, all joined by
    // single spaces.
    std::vector<std::string> parameters = {"/P", "/R", "/UPDATE", "/ARGS"};
    parameters.insert(parameters.end(), quoted.begin(), quoted.end());
    return {installer_path, join(parameters)};
  }

  // An MSI property value in quotation marks writes a quotation mark inside it twice.
  std::string launch_args;
  // Example: arguments --x and a b quote to --x "a b", which becomes --x ""a b"" and finally
  // LAUNCHAPPARGS="--x ""a b""".
  for (char c : join(quoted)) {
    if (c == '"') launch_args.push_back('"');
    launch_args.push_back(c);
  }
  // With a system root msiexec is named by its full path under System32; without one only the bare
  // name is given.
  std::string msiexec = system_root ? *system_root + "\\System32\\msiexec.exe" : "msiexec.exe";
  std::vector<std::string> parameters = {"/i",
                                         quote_argument(installer_path),
                                         "/passive",
                                         "/promptrestart",
                                         "AUTOLAUNCHAPP=True",
                                         "LAUNCHAPPARGS=\"" + launch_args + "\""};
  return {msiexec, join(parameters)};
}

std::expected<void, UpdateError> install_update(std::span<const std::uint8_t> bytes, std::string_view version,
                                                platform::InstallerService& installer,
                                                const std::function<void()>& exit_cleanup) {
  // The format is checked before anything touches the installer service, so unrecognised bytes
  // never create a folder.
  auto kind = installer_kind(bytes);
  if (!kind) return std::unexpected(UpdateError{UpdateErrorKind::InvalidInstallerFormat, {}});
  if (auto ok = installer.available(); !ok)
    return std::unexpected(UpdateError{UpdateErrorKind::InstallUnavailable, std::move(ok.error())});
  auto temp = installer.temp_dir();
  if (!temp) return io_error(std::move(temp.error()));

  auto folder = create_updater_folder(*temp, version);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // From here on every failure path removes the folder through this lambda, which ignores any
  // removal error.
  auto discard_folder = [&folder] {
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
  };
  auto path = *folder / utf8_path(installer_file_name(version, *kind));
  if (!write_file(path, bytes)) {
    discard_folder();  // no partial installer stays behind
    return io_error(path_text(path));
  }

  // The service supplies the program's arguments and the system root; the installer path is passed
  // as UTF-8 text.
  auto command = installer_command(*kind, path_text(path), installer.own_arguments(), installer.system_root());
  if (auto started = installer.start_and_exit(command, exit_cleanup); !started) {
    // Nothing was started and the program goes on: no installer is left for each check to add to.
    discard_folder();
    return std::unexpected(UpdateError{UpdateErrorKind::InstallUnavailable, std::move(started.error())});
  }
  // On success the folder and installer are left in place.
  return {};
}

}  // namespace mirelon_dalnik::update
