#pragma once
// Key input through SendInput. A character's key is looked up in the keyboard layout of the
// calling thread and sent by its scan code, with its virtual key beside it (applications under
// Wine get no key code from a scan code alone).
#include <expected>
#include <memory>
#include <string>

#include "platform/key_input.hpp"

namespace mirelon_dalnik::platform {

// A KeyInputFactory: SendInput needs nothing opened, so it never fails.
std::expected<std::unique_ptr<KeyInputBackend>, std::string> make_win32_key_input();

}  // namespace mirelon_dalnik::platform
