// A second program for the input tests: it reads, writes or holds the clipboard, holds a hotkey
// or sends key events, and reports on its standard output, one line at a time.
//
//   clip-write UNITS [extra]  UNITS: comma-separated hex UTF-16 units, or "-" for no text;
//                             "extra" adds a private format beside it
//   clip-read [window]        "text U1 U2 ..." (up to the first NUL) or "notext", then
//                             "formats F1 F2 ..." (every format on the clipboard); with
//                             "window", opens the clipboard with a window of its own
//   clip-target               a visible window that takes the foreground, "foreground" (or
//                             "background"); then for each input line it reads the clipboard
//                             with that window and says "text U1 U2 ..." or "notext"
//   clip-hold                 opens the clipboard, says "held", closes it at end of input
//   hotkey-hold MODS VK       hex; says "registered" or "error N", keeps it until end of input
//   keys                      lines "down VK" / "up VK" (hex), each sent with SendInput, "sent"
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr wchar_t EXTRA_FORMAT[] = L"MirelonDalnikTestExtra";

void say(const std::string& line) { std::cout << line << '\n' << std::flush; }

void wait_for_end_of_input() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

bool open_clipboard(HWND window = nullptr) {
  // Another test program may have it open for a moment.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (OpenClipboard(window)) return true;
    Sleep(10);
  }
  return false;
}

HGLOBAL block_with(const void* data, std::size_t bytes) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!block) return nullptr;
  std::memcpy(GlobalLock(block), data, bytes);
  GlobalUnlock(block);
  return block;
}

int clip_write(const std::wstring& units, bool extra) {
  std::vector<wchar_t> text;
  bool has_text = units != L"-";
  if (has_text) {
    std::wstringstream list(units);
    std::wstring unit;
    while (std::getline(list, unit, L','))
      text.push_back(static_cast<wchar_t>(std::wcstoul(unit.c_str(), nullptr, 16)));
    text.push_back(L'\0');
  }
  if (!open_clipboard()) return 2;
  EmptyClipboard();
  bool ok = true;
  if (has_text) ok = SetClipboardData(CF_UNICODETEXT, block_with(text.data(), text.size() * sizeof(wchar_t)));
  if (extra) {
    const char picture[] = "not a text";
    ok = ok && SetClipboardData(RegisterClipboardFormatW(EXTRA_FORMAT), block_with(picture, sizeof picture));
  }
  CloseClipboard();
  say(ok ? "written" : "failed");
  return ok ? 0 : 3;
}

// The clipboard's Unicode text as one line, "text U1 U2 ..." (up to the first NUL) or "notext".
std::string text_line() {
  std::ostringstream text;
  HANDLE block = GetClipboardData(CF_UNICODETEXT);
  if (!block) return "notext";
  const auto* units = static_cast<const wchar_t*>(GlobalLock(block));
  std::size_t length = wcsnlen(units, GlobalSize(block) / sizeof(wchar_t));
  text << "text";
  for (std::size_t i = 0; i < length; ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, " %04x", static_cast<unsigned>(units[i]));
    text << hex;
  }
  GlobalUnlock(block);
  return text.str();
}

HWND message_window() {
  return CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}

int clip_read(bool with_window) {
  HWND window = with_window ? message_window() : nullptr;
  if ((with_window && !window) || !open_clipboard(window)) return 2;
  std::string text = text_line();
  std::ostringstream formats;
  formats << "formats";
  for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format))
    formats << ' ' << format;
  CloseClipboard();
  if (window) DestroyWindow(window);
  say(text);
  say(formats.str());
  return 0;
}

int clip_target() {
  HWND window = CreateWindowExW(0, L"STATIC", L"paste target", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300, 100,
                                nullptr, nullptr, nullptr, nullptr);
  if (!window) return 2;
  SetForegroundWindow(window);
  // The foreground comes with the window manager's answer; messages bring it in.
  for (int attempt = 0; attempt < 500 && GetForegroundWindow() != window; ++attempt) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(10);
  }
  say(GetForegroundWindow() == window ? "foreground" : "background");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!open_clipboard(window)) return 2;
    std::string text = text_line();
    CloseClipboard();
    say(text);
  }
  DestroyWindow(window);
  return 0;
}

int clip_hold() {
  // With a window: Wine lets every opener without one share the clipboard.
  HWND window = message_window();
  if (!window || !open_clipboard(window)) return 2;
  say("held");
  wait_for_end_of_input();
  CloseClipboard();
  DestroyWindow(window);
  return 0;
}

int hotkey_hold(UINT modifiers, UINT virtual_key) {
  if (!RegisterHotKey(nullptr, 1, modifiers | MOD_NOREPEAT, virtual_key)) {
    say("error " + std::to_string(GetLastError()));
    return 0;
  }
  say("registered");
  wait_for_end_of_input();
  UnregisterHotKey(nullptr, 1);
  return 0;
}

int keys() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string direction;
    unsigned virtual_key = 0;
    words >> direction >> std::hex >> virtual_key;
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = static_cast<WORD>(virtual_key);
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = direction == "up" ? KEYEVENTF_KEYUP : 0;
    say(SendInput(1, &input, sizeof input) == 1 ? "sent" : "error " + std::to_string(GetLastError()));
  }
  return 0;
}

UINT hex(const wchar_t* text) { return static_cast<UINT>(std::wcstoul(text, nullptr, 16)); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"clip-write" && argc >= 3) return clip_write(argv[2], argc > 3 && std::wstring(argv[3]) == L"extra");
  if (mode == L"clip-read") return clip_read(argc > 2 && std::wstring(argv[2]) == L"window");
  if (mode == L"clip-target") return clip_target();
  if (mode == L"clip-hold") return clip_hold();
  if (mode == L"hotkey-hold" && argc == 4) return hotkey_hold(hex(argv[2]), hex(argv[3]));
  if (mode == L"keys") return keys();
  std::fputs("input_peer: unknown arguments\n", stderr);
  return 1;
}
