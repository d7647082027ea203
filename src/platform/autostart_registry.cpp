/*
 * Decides and changes launch at login through the current user's Run key and Explorer's
 * StartupApproved key, reached only through the UserRegistry and RegistryKey interfaces. Enabling
 * writes the quoted executable under Run, then marks it approved where that key opens for writing.
 * Checking needs a string-typed Run value and an approval whose last eight bytes are zero.
 * Disabling deletes only the Run value, and a failure to open or write comes back as the registry
 * error's text.
 */
#include "platform/autostart_registry.hpp"

#include <algorithm>

namespace mirelon_dalnik::platform {

bool is_string_type(RegistryType type) {
  return type == RegistryType::sz || type == RegistryType::expand_sz || type == RegistryType::multi_sz;
}

bool startup_approved(std::span<const std::uint8_t> data) {
  // Example: a 4-byte value approves; STARTUP_APPROVED_ON, 02 then eleven zeros, has zero last 8
  // bytes and approves; a non-zero byte anywhere in the last 8 rejects.
  if (data.size() < 8) return true;
  return std::ranges::all_of(data.last(8), [](std::uint8_t byte) { return byte == 0; });
}

RegistryLaunchAtLogin::RegistryLaunchAtLogin(std::shared_ptr<UserRegistry> registry, std::string value_name,
                                             std::string executable)
    : registry_(std::move(registry)), value_name_(std::move(value_name)), executable_(std::move(executable)) {}

std::expected<bool, std::string> RegistryLaunchAtLogin::startup_launch_enabled() {
  auto run = registry_->open_key(STARTUP_RUN_KEY, RegistryAccess::read);
  if (!run) return std::unexpected(std::move(run.error().text));
  auto value = (*run)->query_value(value_name_);
  // A missing value, any query error, or a value of a non-string type such as DWORD reports not
  // registered rather than an error.
  if (!value || !is_string_type(value->type)) return false;

  // Without a readable approval Explorer starts the program, so none counts as approved.
  auto approvals = registry_->open_key(STARTUP_APPROVED_KEY, RegistryAccess::read);
  if (!approvals) return true;
  auto approval = (*approvals)->query_value(value_name_);
  if (!approval) return true;
  return startup_approved(approval->data);
}

std::expected<void, std::string> RegistryLaunchAtLogin::enable_startup_launch() {
  auto run = registry_->open_key(STARTUP_RUN_KEY, RegistryAccess::write);
  if (!run) return std::unexpected(std::move(run.error().text));
  // Quoted: Windows splits an unquoted path at its first blank and would start
  // "C:\Program.exe" for a program under "C:\Program Files" if such a file existed.
  if (auto set = (*run)->set_string_value(value_name_, "\"" + executable_ + "\" "); !set)
    return std::unexpected(std::move(set.error().text));

  auto approvals = registry_->open_key(STARTUP_APPROVED_KEY, RegistryAccess::write);
  // A missing StartupApproved key is not created and still counts as success, consistent with
  // startup_launch_enabled treating no approval as approved.
  if (!approvals) return {};
  if (auto set = (*approvals)->set_binary_value(value_name_, STARTUP_APPROVED_ON); !set)
    return std::unexpected(std::move(set.error().text));
  return {};
}

std::expected<void, std::string> RegistryLaunchAtLogin::disable_startup_launch() {
  auto run = registry_->open_key(STARTUP_RUN_KEY, RegistryAccess::write);
  if (!run) return std::unexpected(std::move(run.error().text));
  // A missing Run value returns the registry's error text, so disabling twice fails the second
  // time.
  if (auto removed = (*run)->delete_value(value_name_); !removed)
    return std::unexpected(std::move(removed.error().text));
  return {};
}

}  // namespace mirelon_dalnik::platform
