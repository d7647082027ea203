// The other programs of the end-to-end tests under Wine, one mode each:
//
//   store-token TOKEN   stores TOKEN as the device token through the program's credential layer
//                       and reads it back
//   clip-own TEXT       puts TEXT on the clipboard with a window of its own as owner, says "owned"
//                       and stays until its input ends (under Wine a clipboard text dies with the
//                       program that put it there)
//   field FILE          a window whose text field has the keyboard focus; says "ready", then
//                       writes the field's whole text to FILE at every change, until closed
//   signal NAME         sets the named event NAME, then waits until no program holds it any
//                       more (the one that made it has ended); exit code 3 when that takes too long
//   set NAME            sets the named event NAME and ends
//   run LINE            runs the command line LINE exactly as given (an NSIS uninstaller takes its
//                       "_?=" folder unquoted), waits for it and ends with its exit code
//   stuck-copy CLASS    a message-only window of class CLASS, where the session's running copy
//                       keeps its own, that never agrees to quit; says "ready" and stays until its
//                       input ends
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "app/token.hpp"
#include "platform/windows/credentials_wincred.hpp"
#include "platform/windows/win32_text.hpp"

namespace {

using namespace mirelon_dalnik;

constexpr wchar_t FIELD_CLASS[] = L"DalnikPasteTarget";
constexpr wchar_t FIELD_TITLE[] = L"paste target";
constexpr int FIELD_ID = 1;

int store_token(const std::string& token) {
  app::set_credential_store(platform::make_wincred_store());
  auto entry = app::token_entry();
  if (!entry) {
    std::cerr << "store-token: " << entry.error() << "\n";
    return 1;
  }
  if (auto written = app::credential_write(*entry, token); !written) {
    std::cerr << "store-token: " << written.error() << "\n";
    return 1;
  }
  auto back = app::credential_read(*entry);
  if (!back || *back != token) {
    std::cerr << "store-token: the token did not read back\n";
    return 1;
  }
  return 0;
}

int clip_own(const std::wstring& text) {
  HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (!owner || !OpenClipboard(owner)) return 2;
  EmptyClipboard();
  std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  bool owned = block && (std::memcpy(GlobalLock(block), text.c_str(), bytes), GlobalUnlock(block), true) &&
               SetClipboardData(CF_UNICODETEXT, block);
  CloseClipboard();
  std::cout << (owned ? "owned" : "failed") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  DestroyWindow(owner);
  return owned ? 0 : 2;
}

std::wstring field_file;
HWND field = nullptr;

void save_field_text() {
  int units = GetWindowTextLengthW(field);
  std::wstring text(static_cast<std::size_t>(units) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(field, text.data(), units + 1)));
  auto utf8 = platform::windows::to_utf8(text).value_or("(not UTF-16)");
  // Whole, then renamed: the test never reads half a text.
  std::wstring part = field_file + L".part";
  std::ofstream(std::filesystem::path(part), std::ios::binary | std::ios::trunc) << utf8;
  MoveFileExW(part.c_str(), field_file.c_str(), MOVEFILE_REPLACE_EXISTING);
}

LRESULT CALLBACK field_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      if (LOWORD(wparam) == FIELD_ID && HIWORD(wparam) == EN_CHANGE) save_field_text();
      return 0;
    case WM_SETFOCUS:
      SetFocus(field);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

int text_field(const std::wstring& file) {
  field_file = file;
  WNDCLASSW type{};
  type.lpfnWndProc = field_window;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = FIELD_CLASS;
  if (!RegisterClassW(&type)) return 2;
  HWND window = CreateWindowExW(0, FIELD_CLASS, FIELD_TITLE, WS_OVERLAPPEDWINDOW, 100, 100, 400, 120, nullptr, nullptr,
                                type.hInstance, nullptr);
  if (!window) return 2;
  field = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 10, 10, 360, 30, window,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(FIELD_ID)), type.hInstance, nullptr);
  if (!field) return 2;
  ShowWindow(window, SW_SHOW);
  SetForegroundWindow(window);
  SetFocus(field);
  save_field_text();
  std::cout << (GetForegroundWindow() == window && GetFocus() == field ? "ready" : "not focused") << std::endl;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

int stuck_copy(const std::wstring& window_class) {
  WNDCLASSW type{};
  type.lpfnWndProc = DefWindowProcW;  // answers 0 to the quit message
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = window_class.c_str();
  if (!RegisterClassW(&type)) return 2;
  HWND window =
      CreateWindowExW(0, window_class.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, type.hInstance, nullptr);
  if (!window) return 2;
  std::cout << "ready" << std::endl;
  // Its messages are answered until its input ends.
  std::thread([main = GetCurrentThreadId()] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    PostThreadMessageW(main, WM_QUIT, 0, 0);
  }).detach();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  DestroyWindow(window);
  return 0;
}

int run_line(std::wstring line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    std::cerr << "run: error " << GetLastError() << "\n";
    return 255;
  }
  CloseHandle(process.hThread);
  DWORD code = 255;
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

constexpr DWORD GONE_WAIT_MS = 60'000;
bool set_event(const std::wstring& name) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  bool set = event && SetEvent(event);
  const DWORD code = GetLastError();
  if (event) CloseHandle(event);
  // No such event: the program that made it has ended.
  if (!set) std::cerr << "no event " << platform::windows::to_utf8(name).value_or("?") << " (error " << code << ")\n";
  return set;
}

int signal_event(const std::wstring& name) {
  if (!set_event(name)) return 1;
  for (DWORD waited = 0; waited < GONE_WAIT_MS; waited += 50) {
    HANDLE still = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    if (!still) return 0;
    CloseHandle(still);
    Sleep(50);
  }
  std::cerr << "signal: the event's owner is still running\n";
  return 3;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring mode = argc == 3 ? argv[1] : L"";
  if (mode == L"store-token") {
    auto token = platform::windows::to_utf8(argv[2]);
    return token ? store_token(*token) : 2;
  }
  if (mode == L"clip-own") return clip_own(argv[2]);
  if (mode == L"field") return text_field(argv[2]);
  if (mode == L"signal") return signal_event(argv[2]);
  if (mode == L"set") return set_event(argv[2]) ? 0 : 1;
  if (mode == L"stuck-copy") return stuck_copy(argv[2]);
  if (mode == L"run") return run_line(argv[2]);
  std::fputs("e2e_peer: unknown arguments\n", stderr);
  return 2;
}
