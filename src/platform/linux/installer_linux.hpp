#pragma once
// The installer service on Linux: release installers are Windows programs, so none is started.
#include <memory>
#include <string_view>

#include "platform/installer.hpp"

namespace mirelon_dalnik::platform {

inline constexpr std::string_view NO_INSTALLER_ON_LINUX =
    "Updates are not installed on Linux: there is no installer to run here.";

std::shared_ptr<InstallerService> make_linux_installer_service();

}  // namespace mirelon_dalnik::platform
