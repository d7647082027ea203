#pragma once
// Launch at login the Windows way: a string value under the current user's Run key starts the
// program at log-on, unless Explorer's StartupApproved value for the same name switches it off.
// The rule is written against a small registry interface so that it runs, and is tested, without
// Windows; the Windows backend supplies the real HKEY_CURRENT_USER.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.hpp"

namespace mirelon_dalnik::platform {

inline constexpr std::string_view STARTUP_RUN_KEY = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view STARTUP_APPROVED_KEY =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// 02 followed by eleven zero bytes: "enabled" as Explorer writes it.
inline constexpr std::array<std::uint8_t, 12> STARTUP_APPROVED_ON{0x02};

// The registry's value types, numbered as REG_*.
enum class RegistryType : std::uint32_t {
  none = 0,
  sz = 1,
  expand_sz = 2,
  binary = 3,
  dword = 4,
  multi_sz = 7,
  qword = 11,
};

struct RegistryValue {
  RegistryType type = RegistryType::none;
  std::vector<std::uint8_t> data;  // as the backend stores it
  bool operator==(const RegistryValue&) const = default;
};

struct RegistryError {
  std::uint32_t code = 0;  // the system's error code
  std::string text;        // the system's text for it
};

enum class RegistryAccess { read, write };

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // ERROR_FILE_NOT_FOUND (2) when there is no such value.
  virtual std::expected<RegistryValue, RegistryError> query_value(std::string_view name) = 0;
  // A REG_SZ value holding `text` (UTF-8 here; the backend stores it in its own encoding).
  virtual std::expected<void, RegistryError> set_string_value(std::string_view name, std::string_view text) = 0;
  virtual std::expected<void, RegistryError> set_binary_value(std::string_view name,
                                                              std::span<const std::uint8_t> bytes) = 0;
  // ERROR_FILE_NOT_FOUND (2) when there is no such value.
  virtual std::expected<void, RegistryError> delete_value(std::string_view name) = 0;
};

// The current user's hive (HKEY_CURRENT_USER).
class UserRegistry {
 public:
  virtual ~UserRegistry() = default;
  // Opens an existing key; never creates one.
  virtual std::expected<std::unique_ptr<RegistryKey>, RegistryError> open_key(std::string_view path,
                                                                              RegistryAccess access) = 0;
};

// REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ.
bool is_string_type(RegistryType type);
// A StartupApproved value approves unless one of its last 8 bytes is non-zero; a shorter one
// always approves.
bool startup_approved(std::span<const std::uint8_t> data);

class RegistryLaunchAtLogin final : public LaunchAtLogin {
 public:
  // `value_name` names the value in both keys; `executable` is the full path of the running
  // executable, written in quotes and followed by one blank (no launch arguments).
  RegistryLaunchAtLogin(std::shared_ptr<UserRegistry> registry, std::string value_name, std::string executable);

  // Registered (a string value under the Run key; its content is not compared) and approved.
  std::expected<bool, std::string> startup_launch_enabled() override;
  // The Run value, then the StartupApproved value when that key can be opened for writing.
  std::expected<void, std::string> enable_startup_launch() override;
  // Deletes the Run value; the StartupApproved value is left as it is.
  std::expected<void, std::string> disable_startup_launch() override;

 private:
  std::shared_ptr<UserRegistry> registry_;
  std::string value_name_;
  std::string executable_;
};

}  // namespace mirelon_dalnik::platform
