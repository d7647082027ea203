#pragma once
// Permission data: the manifests of the shell's areas and plugins, and the resolved table that
// says which shell operations each window's pages may call.
#include <expected>
#include <map>
#include <string_view>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace mirelon_dalnik::shell {

struct ManifestTable {
  // Filled by the permission-manifest work; empty until then.
};

struct PermissionTable {
  // Filled by the capabilities work; empty until then.
};

// The access check for one page call to a shell operation ("plugin:<area>|<operation>"): the
// calling window's label, whether the page is the shell's own, and the call's arguments.
std::expected<void, std::string> authorize(const PermissionTable& table, std::string_view window_label,
                                           std::string_view command, const nlohmann::json& args, bool local_origin);

}  // namespace mirelon_dalnik::shell
