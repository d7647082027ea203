#pragma once
// The Windows backend: Win32 windows holding WebView2 pages served from the page table, the
// notification-area icon, and the UI thread's own message loop. Without the Microsoft Edge
// WebView2 Runtime the first window cannot be made: the user is told so in a message box and the
// shell's start fails (the program then ends with its fatal exit code).
#include <memory>

#include "shell/backend.hpp"

namespace mirelon_dalnik::shell {

// Make it on the thread that will run its loop (the UI thread).
std::unique_ptr<Backend> make_webview2_backend();

}  // namespace mirelon_dalnik::shell
