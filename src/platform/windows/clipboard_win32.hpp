#pragma once
// The Windows clipboard's Unicode text (CF_UNICODETEXT). Each operation opens the clipboard for
// the calling thread, with the process's owner window, and closes it before it returns; an open
// that fails counts as the clipboard being held by another program. The paste's offered text is
// rendered on demand, so the owner sees the program that fetches it.
#include <memory>

#include "platform/clipboard.hpp"

namespace mirelon_dalnik::platform {

std::shared_ptr<ClipboardService> make_win32_clipboard_service();

}  // namespace mirelon_dalnik::platform
