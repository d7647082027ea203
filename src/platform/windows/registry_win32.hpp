#pragma once
// The current user's registry hive for the launch-at-login rule of platform/autostart_registry.hpp.
#include <memory>

#include "platform/autostart_registry.hpp"

namespace mirelon_dalnik::platform {

std::shared_ptr<UserRegistry> make_win32_user_registry();

}  // namespace mirelon_dalnik::platform
