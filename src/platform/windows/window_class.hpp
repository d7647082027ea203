#pragma once
// The window classes of the program's Win32 windows.
#include <windows.h>

#include <expected>
#include <string>

namespace mirelon_dalnik::platform::windows {

// Registers a window class of this module, or finds it registered already: every window of the
// process that needs the class shares it. The error is the system's text. A cursor only for
// windows that show one.
std::expected<void, std::string> register_window_class(const wchar_t* name, WNDPROC procedure,
                                                       HCURSOR cursor = nullptr);

}  // namespace mirelon_dalnik::platform::windows
