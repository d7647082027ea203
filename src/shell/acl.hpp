#pragma once
// Permission data: the manifests of the shell's areas and plugins, and the resolved table that
// says which shell operations each window's pages may call.
#include <map>
#include <string>
#include <vector>

namespace mirelon_dalnik::shell {

struct ManifestTable {
  // Filled by the permission-manifest work; empty until then.
};

struct PermissionTable {
  // Filled by the capabilities work; empty until then.
};

}  // namespace mirelon_dalnik::shell
