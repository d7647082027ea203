// The Windows program: the WebView2 shell and the Windows services.
#include "backends/backends.hpp"
#include "backends/windows_parts.hpp"
#include "shell/webview2/webview2_backend.hpp"

namespace mirelon_dalnik::backends {

app::ProgramParts desktop_parts() { return windows_parts(shell::make_webview2_backend, std::nullopt); }

}  // namespace mirelon_dalnik::backends
