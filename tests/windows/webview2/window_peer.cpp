// The user's side of the program's windows for the stand-in runtime's tests, one mode each; every
// answer is JSON on standard output:
//
//   windows PID          each top-level window of the program (its frame class): title, its
//                        monitor's rectangle and work area, outer and client rectangles, styles, visibility, dpi, and
//                        what a click's WM_MOUSEACTIVATE gets from it and from each of its child windows
//   move PID TITLE X Y   moves the program's window titled TITLE, as the user drags it
//   tray-quit PID        opens the program's tray menu as a right click does and chooses its last
//                        item, "Quit"
//   end-session PID      tells the program's windows that the session ends, as the system does
//   hotkey PID           the program's hotkey window gets the hotkey's message, as at a press
//   dialog PID           waits for the program's message box, says its title and text, and
//                        dismisses it
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/tray_win32.hpp"
#include "platform/windows/win32_text.hpp"
#include "wait_until.hpp"

namespace {

using mirelon_dalnik::platform::windows::TRAY_CALLBACK_MESSAGE;
using mirelon_dalnik::platform::windows::TRAY_ICON_ID;
// How long tray_quit and dialog keep polling for the program's windows before they answer false
// and return 1.
constexpr std::chrono::milliseconds WAIT_LIMIT{90'000};

// Makes a JSON string literal from window text: converts to UTF-8 (a failed conversion becomes
// "?"), puts a backslash before each quote and backslash, and writes newlines as the two
// characters \n; for example, say "hi" becomes "say \"hi\"".
std::string quoted(const std::wstring& text) {
  std::string utf8 = mirelon_dalnik::platform::windows::to_utf8(text).value_or("?");
  std::string out = "\"";
  for (char c : utf8) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::wstring text_of(HWND window) {
  wchar_t text[512]{};
  GetWindowTextW(window, text, 512);
  return text;
}

std::wstring class_of(HWND window) {
  wchar_t name[128]{};
  GetClassNameW(window, name, 128);
  return name;
}

// Collects the top-level windows of process pid whose class name equals type exactly, in the order
// EnumWindows visits them; message-only windows are not visited, which is why hotkey searches them
// separately.
std::vector<HWND> windows_of(DWORD pid, const std::wstring& type) {
  struct Search {
    DWORD pid;
    std::wstring type;
    std::vector<HWND> found;
  } search{pid, type, {}};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == s->pid && class_of(window) == s->type) s->found.push_back(window);
        // Returning TRUE keeps the enumeration going, so every match is gathered, not just the
        // first.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Writes a rectangle as a JSON array in left, top, right, bottom order, for example
// [0,0,1280,760].
std::string rect(const RECT& r) {
  return "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + "]";
}

// Asks a window what a left click in its client area would do to activation, with top as the
// clicked top-level window; the result is the window's WM_MOUSEACTIVATE answer, or 0 if the
// 10-second timeout passes or the window hangs.
LRESULT mouse_activate(HWND window, HWND top) {
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(window, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(top), MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN),
                      SMTO_ABORTIFHUNG, 10'000, &answer);
  return static_cast<LRESULT>(answer);
}

int list_windows(DWORD pid) {
  for (HWND window : windows_of(pid, L"MirelonDalnikWindow")) {
    RECT outer{}, client{};
    GetWindowRect(window, &outer);
    GetClientRect(window, &client);
    std::vector<HWND> children;
    EnumChildWindows(
        window,
        [](HWND child, LPARAM data) -> BOOL {
          reinterpret_cast<std::vector<HWND>*>(data)->push_back(child);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&children));
    // A size above 1 means an answer already follows the opening bracket, so a comma goes before
    // the next one.
    std::string child_answers = "[";
    for (HWND child : children)
      child_answers += (child_answers.size() > 1 ? "," : "") + std::to_string(mouse_activate(child, window));
    child_answers += "]";
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    // Nearest monitor, so a window placed off every monitor still reports a monitor and work area.
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
    // One JSON object per line and per window; a program with no frame windows prints nothing and
    // still returns 0.
    std::printf(
        "{\"title\":%s,\"monitor\":%s,\"work\":%s,\"outer\":%s,\"client\":%s,\"style\":%lu,\"ex_style\":%lu,"
        "\"visible\":%s,\"dpi\":%u,"
        "\"mouse_activate\":%lld,\"children\":%zu,\"child_mouse_activate\":%s}\n",
        quoted(text_of(window)).c_str(), rect(monitor.rcMonitor).c_str(), rect(monitor.rcWork).c_str(),
        rect(outer).c_str(), rect(client).c_str(), static_cast<unsigned long>(GetWindowLongPtrW(window, GWL_STYLE)),
        static_cast<unsigned long>(GetWindowLongPtrW(window, GWL_EXSTYLE)), IsWindowVisible(window) ? "true" : "false",
        GetDpiForWindow(window), static_cast<long long>(mouse_activate(window, window)), children.size(),
        child_answers.c_str());
  }
  return 0;
}

int move_window(DWORD pid, const std::wstring& title, int x, int y) {
  for (HWND window : windows_of(pid, L"MirelonDalnikWindow"))
    if (text_of(window) == title) {
      // Only the first window with that exact title moves; SWP_NOSIZE ignores the zero size, and
      // the other flags keep its z-order and activation as they were.
      SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      std::puts("{\"moved\":true}");
      return 0;
    }
  std::puts("{\"moved\":false}");
  return 1;
}

// Posts a key press and release to the menu popup; the release's lParam sets bit 30 (key was down)
// and bit 31 (being released), as a real key-up does.
void press(HWND popup, WORD key) {
  PostMessageW(popup, WM_KEYDOWN, key, 1);
  PostMessageW(popup, WM_KEYUP, key, 1 | (1u << 30) | (1u << 31));
}

int tray_quit(DWORD pid) {
  std::vector<HWND> trays;
  if (!mirelon_dalnik::test::wait_until([&] { return !(trays = windows_of(pid, L"MirelonDalnikTray")).empty(); },
                                        WAIT_LIMIT)) {
    std::puts("{\"menu\":false}");
    return 1;
  }
  // Posts the tray's callback message as the shell does for a right click on the icon: the icon id
  // in wParam, the mouse message in lParam.
  PostMessageW(trays.front(), TRAY_CALLBACK_MESSAGE, TRAY_ICON_ID, WM_RBUTTONUP);
  std::vector<HWND> popups;
  bool shown = mirelon_dalnik::test::wait_until(
      [&] {
        popups = windows_of(pid, L"#32768");
        // Only a visible popup menu window counts as the menu being open.
        std::erase_if(popups, [](HWND popup) { return !IsWindowVisible(popup); });
        return !popups.empty();
      },
      WAIT_LIMIT);
  if (!shown) {
    std::puts("{\"menu\":false}");
    return 1;
  }
  // With nothing selected, Up moves the selection to the menu's last item, and Enter chooses it.
  press(popups.front(), VK_UP);
  press(popups.front(), VK_RETURN);
  std::puts("{\"menu\":true}");
  return 0;
}

// Every window gets the query before any gets WM_ENDSESSION; IsWindow skips windows destroyed
// while handling the query. The query's answers are not checked, and the count printed is of
// windows found before any messages were sent.
int end_session(DWORD pid) {
  auto windows = windows_of(pid, L"MirelonDalnikWindow");
  DWORD_PTR answer = 0;
  for (HWND window : windows) SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 10'000, &answer);
  for (HWND window : windows)
    if (IsWindow(window)) SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 10'000, &answer);
  std::printf("{\"windows\":%zu}\n", windows.size());
  return 0;
}

int hotkey(DWORD pid) {
  // Message-only windows are found only through HWND_MESSAGE; passing the previous match continues
  // the search past windows of other processes.
  for (HWND window = nullptr;
       (window = FindWindowExW(HWND_MESSAGE, window, L"MirelonDalnikHotkeyWindow", nullptr)) != nullptr;) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != pid) continue;
    PostMessageW(window, WM_HOTKEY, 1, 0);
    std::puts("{\"pressed\":true}");
    return 0;
  }
  std::puts("{\"pressed\":false}");
  return 1;
}

// Waits for a visible message box of the program, reads its title and its static text (control id
// 0xFFFF), and dismisses it with OK.
int dialog(DWORD pid) {
  std::vector<HWND> boxes;
  bool shown = mirelon_dalnik::test::wait_until(
      [&] {
        boxes = windows_of(pid, L"#32770");
        std::erase_if(boxes, [](HWND box) { return !IsWindowVisible(box); });
        return !boxes.empty();
      },
      WAIT_LIMIT);
  if (!shown) {
    std::puts("{\"dialog\":false}");
    return 1;
  }
  wchar_t text[2048]{};
  GetDlgItemTextW(boxes.front(), 0xFFFF, text, 2048);
  std::printf("{\"dialog\":true,\"title\":%s,\"text\":%s}\n", quoted(text_of(boxes.front())).c_str(),
              quoted(text).c_str());
  // The answer is written out before the box is dismissed, so it is complete even if the program
  // exits at once.
  std::fflush(stdout);
  PostMessageW(boxes.front(), WM_COMMAND, IDOK, 0);
  return 0;
}

}  // namespace

// Fewer than two arguments leave mode empty and end in "unknown arguments" with code 2; move needs
// exactly six arguments, and a pid that is not a number reads as 0.
int wmain(int argc, wchar_t** argv) {
  std::wstring mode = argc > 2 ? argv[1] : L"";
  DWORD pid = argc > 2 ? static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) : 0;
  int code = 2;
  if (mode == L"windows")
    code = list_windows(pid);
  else if (mode == L"move" && argc == 6)
    code = move_window(pid, argv[3], std::wcstol(argv[4], nullptr, 10), std::wcstol(argv[5], nullptr, 10));
  else if (mode == L"tray-quit")
    code = tray_quit(pid);
  else if (mode == L"end-session")
    code = end_session(pid);
  else if (mode == L"hotkey")
    code = hotkey(pid);
  else if (mode == L"dialog")
    code = dialog(pid);
  else
    std::fputs("window_peer: unknown arguments\n", stderr);
  std::fflush(stdout);
  return code;
}
