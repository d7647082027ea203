#pragma once
// A notification-area icon with a popup menu, for the Windows shell backend.
//
// One thread only: make, call and destroy a Win32Tray on the thread that runs the message loop
// (the UI thread). Its hidden window belongs to that thread, so clicks, the menu, the re-add
// after an Explorer restart and the menu handler all run there, from the loop's dispatch.
#include <windows.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirelon_dalnik::platform::windows {

// Pixels as the tray pictures are drawn: width x height RGBA, rows top to bottom, straight
// (not premultiplied) alpha.
struct TrayPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct TrayMenuItem {
  std::string id;
  std::string text;  // shown as written: '&' marks no mnemonic
  bool enabled = true;
};

struct TraySpec {
  TrayPicture picture;
  std::string tooltip;  // cut to the 127 UTF-16 units the notification area holds
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;  // the menu always opens on a right click
};

// Called on the UI thread with the id of the chosen menu item.
using TrayMenuHandler = std::function<void(const std::string& item_id)>;

// The message the icon's clicks reach the hidden window as, and the icon's id under it.
inline constexpr UINT TRAY_CALLBACK_MESSAGE = WM_APP + 1;
inline constexpr UINT TRAY_ICON_ID = 1;
// Broadcast by Explorer when its taskbar is (re)created: every icon must be added again.
inline constexpr const wchar_t* TASKBAR_CREATED_MESSAGE = L"TaskbarCreated";

class Win32Tray {
 public:
  virtual ~Win32Tray() = default;  // removes the icon
  // The icon keeps its former picture when this fails.
  virtual std::expected<void, std::string> set_picture(const TrayPicture& picture) = 0;
  // Takes the icon out of the notification area and frees its window; later calls do nothing.
  virtual void remove() = 0;
  // The hidden window that receives the icon's messages (none once removed).
  virtual HWND window() const = 0;
};

// Adds the icon to the notification area; fails when none takes it (no taskbar running yet).
std::expected<std::unique_ptr<Win32Tray>, std::string> make_win32_tray(const TraySpec& spec, TrayMenuHandler on_menu);

// An icon of the picture, which the caller destroys, or why not.
std::expected<HICON, std::string> icon_from_picture(const TrayPicture& picture);

}  // namespace mirelon_dalnik::platform::windows
