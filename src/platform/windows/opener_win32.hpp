#pragma once
// Opening URLs with the handler the user chose for their scheme, through the Windows shell's
// "open" action: no program of ours is named and no command line is built.
#include <expected>
#include <memory>
#include <string>

#include "platform/opener.hpp"

namespace mirelon_dalnik::platform {

std::shared_ptr<UrlOpener> make_win32_url_opener();

namespace windows {

// ShellExecuteW "open" of `file` with one parameter text (none when null), no owner window, no
// working directory, shown normally. The error is the system's description of the failure.
std::expected<void, std::string> shell_open(const std::wstring& file, const std::wstring* parameters);

}  // namespace windows

}  // namespace mirelon_dalnik::platform
