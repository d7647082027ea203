#pragma once
// The session's one copy on Windows: a mutex in the session's namespace, named after the
// application identifier, tells which start is the copy; the copy's message-only window, of a
// class named after the identifier too, is where a later start asks it to show itself and the
// uninstaller asks it to quit.
#include <string>
#include <string_view>

#include "platform/session_instance.hpp"

namespace mirelon_dalnik::platform {

// "io.mirelon.dalnik" gives the mutex "Local\io.mirelon.dalnik".
std::wstring instance_mutex_name(std::string_view identifier);
// The class of the copy's window, the message that asks it to show itself and the one that asks
// it to quit (the uninstaller's, before it removes the program's files).
std::wstring instance_window_class(std::string_view identifier);
std::wstring instance_show_message(std::string_view identifier);
std::wstring instance_quit_message(std::string_view identifier);

// The answers of the copy's window to the show and the quit message: anything else is a window
// that is going.
inline constexpr long INSTANCE_SHOWN = 1;
inline constexpr long INSTANCE_QUITTING = 1;

// Becomes the copy of `identifier` in this session, or asks the copy that runs to show itself.
// A copy whose window is not there yet (it is just starting) is asked again for about 2 s.
std::expected<SessionInstance, std::string> claim_win32_session_instance(std::string_view identifier);

}  // namespace mirelon_dalnik::platform
