#pragma once
// An in-memory HKEY_CURRENT_USER for the registry rule of launch at login: keys exist or not,
// values are kept as given, and opening or writing a key can be made to fail. Errors carry the
// Windows codes and texts.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "platform/autostart_registry.hpp"

namespace mirelon_dalnik::platform {

// ERROR_FILE_NOT_FOUND and ERROR_ACCESS_DENIED as Windows words them.
RegistryError registry_not_found();
RegistryError registry_access_denied();

class InMemoryRegistry final : public UserRegistry {
 public:
  InMemoryRegistry();

  std::expected<std::unique_ptr<RegistryKey>, RegistryError> open_key(std::string_view path,
                                                                      RegistryAccess access) override;

  void create_key(const std::string& path);
  // Creates the key when needed.
  void set_value(const std::string& path, const std::string& name, RegistryValue value);
  std::optional<RegistryValue> value(const std::string& path, const std::string& name);
  // Opening `path` for `access` fails with `error` from now on.
  void refuse_open(const std::string& path, RegistryAccess access, RegistryError error);
  // Setting values under `path` fails with `error` from now on.
  void fail_writes(const std::string& path, RegistryError error);

  struct State {
    std::map<std::string, std::map<std::string, RegistryValue, std::less<>>, std::less<>> keys;
    std::map<std::pair<std::string, RegistryAccess>, RegistryError> refused_opens;
    std::map<std::string, RegistryError, std::less<>> failed_writes;
  };

 private:
  std::shared_ptr<Guarded<State>> state_;
};

}  // namespace mirelon_dalnik::platform
