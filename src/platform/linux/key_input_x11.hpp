#pragma once
// Key input through the XTest extension, on an X connection of each simulator's own. Characters
// are sent as the keycode that the server's keyboard mapping gives for their keysym.
#include "platform/key_input.hpp"

namespace mirelon_dalnik::platform {

// Makes Xlib thread-safe at once (call it before the shell opens its display).
KeyInputFactory make_xtest_key_input_factory();

}  // namespace mirelon_dalnik::platform
