#pragma once
// The session's one copy on Linux: a well-known name on the session bus, derived from the
// application identifier, with org.freedesktop.Application's Activate to reach the copy that owns it.
#include <string>
#include <string_view>

#include "platform/session_instance.hpp"

namespace mirelon_dalnik::platform {

// "io.mirelon.dalnik" gives the object path "/io/mirelon/dalnik".
std::string application_object_path(std::string_view identifier);

// Claims the name `identifier` on the session bus (never queued behind its owner); when another
// process of our own user owns it, calls Activate there instead; an owner of another user is an
// error (INSTANCE_OF_OTHER_USER).
std::expected<SessionInstance, std::string> claim_dbus_session_instance(std::string_view identifier);

}  // namespace mirelon_dalnik::platform
