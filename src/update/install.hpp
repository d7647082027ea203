#pragma once
// The install step: recognise the installer, write it to a fresh temporary folder and start it
// in passive mode.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installer.hpp"
#include "update/errors.hpp"

namespace mirelon_dalnik::update {

enum class InstallerKind { Nsis, Msi };

// "MZ" is an NSIS installer, the compound-file signature an MSI package; nothing else is.
std::optional<InstallerKind> installer_kind(std::span<const std::uint8_t> bytes);

// PRODUCT_NAME + "-" + version + "-updater-"; six random characters follow.
std::string updater_folder_prefix(std::string_view version);
// PRODUCT_NAME + "-" + version + "-installer" + ".exe" or ".msi".
std::string installer_file_name(std::string_view version, InstallerKind kind);

// One argument as the Windows command-line parser reads it back: bare when it has no space,
// tab, line break or quotation mark, else in quotation marks with its quotes and the
// backslashes before them escaped.
std::string quote_argument(std::string_view argument);

// The passive-mode command: the NSIS installer with "/P /R /UPDATE /ARGS" and our arguments, or
// msiexec with the package and LAUNCHAPPARGS holding our arguments.
platform::InstallerCommand installer_command(InstallerKind kind, const std::string& installer_path,
                                             const std::vector<std::string>& own_arguments,
                                             const std::optional<std::string>& system_root);

// Checks the format, writes the installer and starts it; on a real system the process ends in
// there once the installer has started. Returns nothing when a starter returned after starting it
// (a test double); an installer the system would not start is an error, its folder removed.
std::expected<void, UpdateError> install_update(std::span<const std::uint8_t> bytes, std::string_view version,
                                                platform::InstallerService& installer,
                                                const std::function<void()>& exit_cleanup);

}  // namespace mirelon_dalnik::update
