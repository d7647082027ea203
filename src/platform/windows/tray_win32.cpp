#include "platform/windows/tray_win32.hpp"

#include <shellapi.h>

#include <iterator>
#include <optional>

#include "platform/windows/win32_text.hpp"
#include "platform/windows/window_class.hpp"

namespace mirelon_dalnik::platform::windows {
namespace {

constexpr const wchar_t* WINDOW_CLASS = L"MirelonDalnikTray";
// The system draws icons of up to 256 x 256 pixels.
constexpr std::uint32_t PICTURE_SIDE_MAX = 256;
constexpr std::size_t TIP_UNITS_MAX = std::size(NOTIFYICONDATAW{}.szTip) - 1;

constexpr std::string_view BAD_PICTURE = "The tray picture is not a valid RGBA image.";
constexpr std::string_view NO_ICON = "The tray picture could not be made into an icon: ";
constexpr std::string_view BAD_TOOLTIP = "The tray tooltip is not valid UTF-8.";
constexpr std::string_view BAD_MENU_TEXT = "A tray menu text is not valid UTF-8.";
constexpr std::string_view NO_WINDOW = "The tray icon's window could not be created: ";
constexpr std::string_view NO_MENU = "The tray menu could not be created: ";
constexpr std::string_view NOT_ADDED = "The notification area did not take the tray icon.";
constexpr std::string_view NOT_CHANGED = "The notification area did not take the new tray picture.";
constexpr std::string_view REMOVED = "The tray icon was removed.";

std::string last_error_text(std::string_view prefix) { return std::string(prefix) + system_error_text(GetLastError()); }

std::expected<std::wstring, std::string> tooltip_text(std::string_view tooltip) {
  auto wide = to_wide(tooltip);
  if (!wide) return std::unexpected(std::string(BAD_TOOLTIP));
  if (wide->size() > TIP_UNITS_MAX) {
    std::size_t cut = TIP_UNITS_MAX;
    // Never half a surrogate pair.
    if (IS_HIGH_SURROGATE((*wide)[cut - 1])) --cut;
    wide->resize(cut);
  }
  return std::move(*wide);
}

// A single '&' would underline the next character as a mnemonic.
std::wstring plain_label(const std::wstring& text) {
  std::wstring label;
  for (wchar_t c : text) {
    if (c == L'&') label.push_back(L'&');
    label.push_back(c);
  }
  return label;
}

struct GdiObject {
  HGDIOBJ handle = nullptr;
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;
  explicit GdiObject(HGDIOBJ object) : handle(object) {}
  ~GdiObject() {
    if (handle) DeleteObject(handle);
  }
};

class Tray final : public Win32Tray {
 public:
  Tray(std::wstring tip, std::vector<std::string> ids, bool menu_on_left_click, TrayMenuHandler on_menu, HICON icon)
      : tip_(std::move(tip)),
        ids_(std::move(ids)),
        menu_on_left_click_(menu_on_left_click),
        on_menu_(std::move(on_menu)),
        icon_(icon),
        taskbar_created_(RegisterWindowMessageW(TASKBAR_CREATED_MESSAGE)) {}
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray() override { remove(); }

  std::expected<void, std::string> open(const std::vector<std::wstring>& labels, const std::vector<bool>& enabled) {
    menu_ = CreatePopupMenu();
    if (!menu_) return std::unexpected(last_error_text(NO_MENU));
    for (std::size_t i = 0; i < labels.size(); ++i) {
      UINT flags = MF_STRING | (enabled[i] ? MF_ENABLED : MF_GRAYED);
      // Command 0 is TrackPopupMenu's "nothing chosen": item i is command i + 1.
      if (!AppendMenuW(menu_, flags, i + 1, plain_label(labels[i]).c_str()))
        return std::unexpected(last_error_text(NO_MENU));
    }

    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (auto registered = register_window_class(WINDOW_CLASS, &Tray::procedure); !registered)
      return std::unexpected(std::string(NO_WINDOW) + registered.error());
    // A top-level window, never shown: message-only windows miss the "TaskbarCreated" broadcast.
    window_ = CreateWindowExW(0, WINDOW_CLASS, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, this);
    if (!window_) return std::unexpected(last_error_text(NO_WINDOW));
    // An elevated process (as a restart by an installer may be) would not be sent the broadcast.
    if (taskbar_created_) ChangeWindowMessageFilterEx(window_, taskbar_created_, MSGFLT_ALLOW, nullptr);

    if (!add()) return std::unexpected(std::string(NOT_ADDED));
    return {};
  }

  std::expected<void, std::string> set_picture(const TrayPicture& picture) override {
    if (!window_) return std::unexpected(std::string(REMOVED));
    auto icon = icon_from_picture(picture);
    if (!icon) return std::unexpected(icon.error());
    auto data = notify_data(NIF_ICON);
    data.hIcon = *icon;
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
      DestroyIcon(*icon);
      return std::unexpected(std::string(NOT_CHANGED));
    }
    DestroyIcon(icon_);
    icon_ = *icon;
    return {};
  }

  void remove() override {
    if (window_) {
      auto data = notify_data(0);
      Shell_NotifyIconW(NIM_DELETE, &data);
      // Messages of the destruction go past this object.
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      DestroyWindow(window_);
      window_ = nullptr;
    }
    if (menu_) DestroyMenu(menu_);
    menu_ = nullptr;
    if (icon_) DestroyIcon(icon_);
    icon_ = nullptr;
    life_.reset();
  }

  HWND window() const override { return window_; }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* tray = reinterpret_cast<Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (tray) {
      if (auto handled = tray->handle(message, lparam)) return *handled;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  std::optional<LRESULT> handle(UINT message, LPARAM lparam) {
    if (message == TRAY_CALLBACK_MESSAGE) {
      // The mouse message the icon got (the classic form of the callback).
      UINT event = LOWORD(lparam);
      if (event == WM_RBUTTONUP || (event == WM_LBUTTONUP && menu_on_left_click_)) show_menu();
      return 0;
    }
    if (taskbar_created_ && message == taskbar_created_) {
      add();
      return 0;
    }
    return std::nullopt;
  }

  NOTIFYICONDATAW notify_data(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window_;
    data.uID = TRAY_ICON_ID;
    data.uFlags = flags;
    data.uCallbackMessage = TRAY_CALLBACK_MESSAGE;
    data.hIcon = icon_;
    tip_.copy(data.szTip, TIP_UNITS_MAX);
    return data;
  }

  bool add() {
    auto data = notify_data(NIF_ICON | NIF_TIP | NIF_MESSAGE);
    return Shell_NotifyIconW(NIM_ADD, &data);
  }

  void show_menu() {
    if (menu_open_ || ids_.empty()) return;
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(window_);
    UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN |
                 (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
    std::weak_ptr<int> alive = life_;
    HWND window = window_;
    menu_open_ = true;
    auto chosen = static_cast<std::size_t>(TrackPopupMenu(menu_, flags, at.x, at.y, 0, window, nullptr));
    // The menu's loop dispatches other messages: this icon may have been removed meanwhile.
    if (alive.expired()) return;
    menu_open_ = false;
    // Lets the menu close properly the next time.
    PostMessageW(window, WM_NULL, 0, 0);
    if (chosen == 0 || chosen > ids_.size()) return;
    auto on_menu = on_menu_;
    const std::string id = ids_[chosen - 1];
    // Last: the handler may remove this icon or destroy this object.
    if (on_menu) on_menu(id);
  }

  std::wstring tip_;
  std::vector<std::string> ids_;
  bool menu_on_left_click_;
  TrayMenuHandler on_menu_;
  HICON icon_;
  UINT taskbar_created_;
  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  bool menu_open_ = false;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace

std::expected<HICON, std::string> icon_from_picture(const TrayPicture& picture) {
  const std::uint32_t width = picture.width;
  const std::uint32_t height = picture.height;
  if (width == 0 || height == 0 || width > PICTURE_SIDE_MAX || height > PICTURE_SIDE_MAX ||
      picture.rgba.size() != std::size_t{width} * height * 4)
    return std::unexpected(std::string(BAD_PICTURE));

  // The colour image: a 32-bit top-down DIB in BGRA order with straight alpha, as in icon files.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  GdiObject colour(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!colour.handle || !bits) return std::unexpected(last_error_text(NO_ICON));
  auto* out = static_cast<std::uint8_t*>(bits);
  const std::uint8_t* in = picture.rgba.data();
  for (std::size_t pixel = 0; pixel < std::size_t{width} * height; ++pixel, in += 4, out += 4) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    out[3] = in[3];
  }

  // The mask still counts where alpha is not drawn: set (transparent) where alpha is 0. Rows of
  // a monochrome bitmap are padded to 16 bits, the leftmost pixel in the top bit.
  const std::size_t row_bytes = (width + 15) / 16 * 2;
  std::vector<std::uint8_t> mask(row_bytes * height, 0);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      if (picture.rgba[(std::size_t{y} * width + x) * 4 + 3] == 0)
        mask[y * row_bytes + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
  GdiObject mask_bitmap(CreateBitmap(static_cast<int>(width), static_cast<int>(height), 1, 1, mask.data()));
  if (!mask_bitmap.handle) return std::unexpected(last_error_text(NO_ICON));

  // The icon holds copies of both bitmaps.
  ICONINFO icon_info{};
  icon_info.fIcon = TRUE;
  icon_info.hbmMask = static_cast<HBITMAP>(mask_bitmap.handle);
  icon_info.hbmColor = static_cast<HBITMAP>(colour.handle);
  HICON icon = CreateIconIndirect(&icon_info);
  if (!icon) return std::unexpected(last_error_text(NO_ICON));
  return icon;
}

std::expected<std::unique_ptr<Win32Tray>, std::string> make_win32_tray(const TraySpec& spec, TrayMenuHandler on_menu) {
  auto tip = tooltip_text(spec.tooltip);
  if (!tip) return std::unexpected(tip.error());
  std::vector<std::string> ids;
  std::vector<std::wstring> labels;
  std::vector<bool> enabled;
  for (const auto& item : spec.menu) {
    auto label = to_wide(item.text);
    if (!label) return std::unexpected(std::string(BAD_MENU_TEXT));
    ids.push_back(item.id);
    labels.push_back(std::move(*label));
    enabled.push_back(item.enabled);
  }
  auto icon = icon_from_picture(spec.picture);
  if (!icon) return std::unexpected(icon.error());
  // From here on the tray owns the icon and frees whatever it made if a step fails.
  auto tray =
      std::make_unique<Tray>(std::move(*tip), std::move(ids), spec.menu_on_left_click, std::move(on_menu), *icon);
  if (auto opened = tray->open(labels, enabled); !opened) return std::unexpected(opened.error());
  return tray;
}

}  // namespace mirelon_dalnik::platform::windows
