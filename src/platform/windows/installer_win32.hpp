#pragma once
// Starting a downloaded installer through the Windows shell, then ending this process so that the
// installer can replace the program.
#include <memory>

#include "platform/installer.hpp"

namespace mirelon_dalnik::platform {

std::shared_ptr<InstallerService> make_win32_installer_service();

}  // namespace mirelon_dalnik::platform
