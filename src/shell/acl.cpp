#include "shell/acl.hpp"

namespace mirelon_dalnik::shell {

// Until the permission data land, pages may reach only the event bridge.
std::expected<void, std::string> authorize(const PermissionTable&, std::string_view, std::string_view command,
                                           const nlohmann::json&, bool local_origin) {
  if (local_origin && command.starts_with("plugin:event|")) return {};
  return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace mirelon_dalnik::shell
