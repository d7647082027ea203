#pragma once
// The permission data built into the program: the manifests of the shell's areas and plugins,
// the capabilities of the two windows, and the table they resolve to.
#include <vector>

#include "shell/acl.hpp"

namespace mirelon_dalnik::config {

// The 14 manifests, each with an allow- and a deny- permission per command and its default group.
shell::ManifestTable manifest_table();

// What the windows "hud" and "main" are granted, on pages served from the page table.
std::vector<shell::Capability> capabilities();

// The capabilities resolved against `manifests`; a reference that resolves to nothing is fatal.
shell::PermissionTable permission_table(const shell::ManifestTable& manifests);

}  // namespace mirelon_dalnik::config
