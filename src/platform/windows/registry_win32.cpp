/*
 * Exposes the current user's registry hive through the UserRegistry interface. open_key opens a
 * key under HKEY_CURRENT_USER and hands back a Win32Key that owns the handle and reads, writes and
 * deletes that key's values. Every name, path and text is converted from UTF-8 to UTF-16 before
 * any registry call, and every failure becomes a RegistryError holding the system code and its
 * description.
 */
#include "platform/windows/registry_win32.hpp"

#include <windows.h>

#include "platform/windows/win32_text.hpp"

namespace mirelon_dalnik::platform {
namespace {

using windows::system_error_text;
using windows::to_wide;

RegistryError error_from(LSTATUS code) {
  auto value = static_cast<std::uint32_t>(code);
  return {value, system_error_text(value)};
}

// A name that is not valid UTF-8 is reported as ERROR_NO_UNICODE_TRANSLATION, so callers see
// conversion failures as the same error type as registry failures.
std::expected<std::wstring, RegistryError> wide_name(std::string_view text) {
  auto wide = to_wide(text);
  if (!wide) return std::unexpected(error_from(ERROR_NO_UNICODE_TRANSLATION));
  return std::move(*wide);
}

// Owns the HKEY from the moment it is constructed; copying is deleted so RegCloseKey runs exactly
// once.
class Win32Key final : public RegistryKey {
 public:
  explicit Win32Key(HKEY key) : key_(key) {}
  Win32Key(const Win32Key&) = delete;
  Win32Key& operator=(const Win32Key&) = delete;
  ~Win32Key() override { RegCloseKey(key_); }

  std::expected<RegistryValue, RegistryError> query_value(std::string_view name) override {
    auto wide = wide_name(name);
    if (!wide) return std::unexpected(wide.error());
    // The value may grow between the size query and the read: ask again until it fits.
    DWORD type = REG_NONE;
    DWORD size = 0;
    // A null buffer asks only for the size; a missing value or any other failure skips the loop
    // and is returned as the error.
    LSTATUS status = RegQueryValueExW(key_, wide->c_str(), nullptr, &type, nullptr, &size);
    RegistryValue value;
    while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
      value.data.resize(size);
      status = RegQueryValueExW(key_, wide->c_str(), nullptr, &type, value.data.data(), &size);
      if (status == ERROR_SUCCESS) {
        // Shrinks to the byte count actually written, which may be less than the buffer that was
        // sized earlier.
        value.data.resize(size);
        value.type = static_cast<RegistryType>(type);
        return value;
      }
    }
    return std::unexpected(error_from(status));
  }

  std::expected<void, RegistryError> set_string_value(std::string_view name, std::string_view text) override {
    auto wide = wide_name(name);
    if (!wide) return std::unexpected(wide.error());
    // The text goes through the same conversion, so text that is not UTF-8 also fails with
    // ERROR_NO_UNICODE_TRANSLATION.
    auto content = wide_name(text);
    if (!content) return std::unexpected(content.error());
    // REG_SZ data counts its terminating zero.
    auto bytes = static_cast<DWORD>((content->size() + 1) * sizeof(wchar_t));
    return set(*wide, REG_SZ, reinterpret_cast<const BYTE*>(content->c_str()), bytes);
  }

  std::expected<void, RegistryError> set_binary_value(std::string_view name,
                                                      std::span<const std::uint8_t> bytes) override {
    auto wide = wide_name(name);
    if (!wide) return std::unexpected(wide.error());
    return set(*wide, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
  }

  std::expected<void, RegistryError> delete_value(std::string_view name) override {
    auto wide = wide_name(name);
    if (!wide) return std::unexpected(wide.error());
    if (LSTATUS status = RegDeleteValueW(key_, wide->c_str()); status != ERROR_SUCCESS)
      return std::unexpected(error_from(status));
    return {};
  }

 private:
  std::expected<void, RegistryError> set(const std::wstring& name, DWORD type, const BYTE* data, DWORD size) {
    if (LSTATUS status = RegSetValueExW(key_, name.c_str(), 0, type, data, size); status != ERROR_SUCCESS)
      return std::unexpected(error_from(status));
    return {};
  }

  HKEY key_;
};

class Win32UserRegistry final : public UserRegistry {
 public:
  std::expected<std::unique_ptr<RegistryKey>, RegistryError> open_key(std::string_view path,
                                                                      RegistryAccess access) override {
    auto wide = wide_name(path);
    if (!wide) return std::unexpected(wide.error());
    // Read access opens the key with query rights only, so any set or delete on such a key fails
    // with the system's access error.
    REGSAM rights = access == RegistryAccess::write ? KEY_QUERY_VALUE | KEY_SET_VALUE : KEY_QUERY_VALUE;
    HKEY key = nullptr;
    if (LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, wide->c_str(), 0, rights, &key); status != ERROR_SUCCESS)
      return std::unexpected(error_from(status));
    return std::make_unique<Win32Key>(key);
  }
};

}  // namespace

std::shared_ptr<UserRegistry> make_win32_user_registry() { return std::make_shared<Win32UserRegistry>(); }

}  // namespace mirelon_dalnik::platform
