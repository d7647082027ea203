// The tray icon against Wine's notification area (explorer.exe), on this test's thread as the UI
// thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "platform/windows/tray_win32.hpp"
#include "test_support.hpp"

namespace mirelon_dalnik::platform::windows {
namespace {

using testing::ElementsAre;

constexpr std::uint32_t SIDE = 32;

// A picture whose every pixel differs, with transparent, partly and fully opaque ones.
TrayPicture picture(std::uint8_t seed) {
  TrayPicture result{SIDE, SIDE, std::vector<std::uint8_t>(SIDE * SIDE * 4)};
  for (std::size_t i = 0; i < SIDE * SIDE; ++i) {
    result.rgba[i * 4 + 0] = static_cast<std::uint8_t>(i + seed);
    result.rgba[i * 4 + 1] = static_cast<std::uint8_t>(i / 4);
    result.rgba[i * 4 + 2] = static_cast<std::uint8_t>(255 - i % 256);
    result.rgba[i * 4 + 3] = i % 3 == 0 ? 0 : i % 3 == 1 ? 140 : 255;
  }
  return result;
}

TraySpec spec(bool menu_on_left_click = false) {
  return {picture(0),
          "Mirelon Dalnik",
          {{"open", "Open Mirelon Dalnik", true}, {"salt", "Salt & Pepper", false}, {"quit", "Quit", true}},
          menu_on_left_click};
}

// Asked of the notification area itself: it changes only an icon it holds.
bool icon_exists(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = TRAY_ICON_ID;
  data.uFlags = NIF_TIP;
  wcscpy(data.szTip, L"Mirelon Dalnik");
  return Shell_NotifyIconW(NIM_MODIFY, &data);
}

TEST(TrayIconTest, IconKeepsStraightAlphaAndMasksTransparentPixels) {
  auto source = picture(7);
  auto icon = icon_from_picture(source);
  ASSERT_TRUE(icon.has_value()) << icon.error();
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(*icon, &info));

  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof(format.bmiHeader);
  format.bmiHeader.biWidth = SIDE;
  format.bmiHeader.biHeight = -static_cast<LONG>(SIDE);
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> bgra(SIDE * SIDE * 4);
  HDC screen = GetDC(nullptr);
  EXPECT_EQ(GetDIBits(screen, info.hbmColor, 0, SIDE, bgra.data(), &format, DIB_RGB_COLORS), static_cast<int>(SIDE));
  ReleaseDC(nullptr, screen);
  std::vector<std::uint8_t> mask(SIDE * SIDE / 8);
  EXPECT_EQ(GetBitmapBits(info.hbmMask, static_cast<LONG>(mask.size()), mask.data()), static_cast<LONG>(mask.size()));
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  DestroyIcon(*icon);

  for (std::size_t i = 0; i < SIDE * SIDE; ++i) {
    const std::uint8_t* rgba = &source.rgba[i * 4];
    ASSERT_THAT(std::vector<std::uint8_t>(bgra.begin() + i * 4, bgra.begin() + i * 4 + 4),
                ElementsAre(rgba[2], rgba[1], rgba[0], rgba[3]))
        << "pixel " << i;
    bool masked = mask[i / 8] & (0x80 >> (i % 8));
    ASSERT_EQ(masked, rgba[3] == 0) << "pixel " << i;
  }
}

TEST(TrayIconTest, APictureOfTheWrongSizeIsRefused) {
  auto short_picture = picture(0);
  short_picture.rgba.pop_back();
  EXPECT_FALSE(icon_from_picture(short_picture).has_value());
  EXPECT_FALSE(icon_from_picture(TrayPicture{}).has_value());
}

TEST(TrayIconTest, IsAddedChangedAndRemoved) {
  auto tray = make_win32_tray(spec(), nullptr);
  ASSERT_TRUE(tray.has_value()) << tray.error();
  HWND window = (*tray)->window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(icon_exists(window));

  auto changed = (*tray)->set_picture(picture(1));
  EXPECT_TRUE(changed.has_value()) << changed.error();

  (*tray)->remove();
  EXPECT_EQ((*tray)->window(), nullptr);
  EXPECT_FALSE(icon_exists(window));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE((*tray)->set_picture(picture(2)).has_value());
}

TEST(TrayIconTest, TaskbarCreatedAddsTheIconAgain) {
  auto tray = make_win32_tray(spec(), nullptr);
  ASSERT_TRUE(tray.has_value()) << tray.error();
  HWND window = (*tray)->window();
  // As after an Explorer restart: the notification area no longer holds the icon.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = TRAY_ICON_ID;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_FALSE(icon_exists(window));

  SendMessageW(window, RegisterWindowMessageW(TASKBAR_CREATED_MESSAGE), 0, 0);
  EXPECT_TRUE(icon_exists(window));
}

// A click on the icon as the notification area reports it, and the menu driven with the keyboard
// from another thread: Up selects the last item, Enter chooses it.
struct Click {
  const char* name;
  UINT mouse_message;
  bool menu_on_left_click;
};

void PrintTo(const Click& click, std::ostream* out) { *out << click.name; }

class TrayMenuTest : public testing::TestWithParam<Click> {};

// The popup menu that the UI thread shows, if any: the thread's own, so tests running beside
// this one cannot interfere.
HWND shown_popup(DWORD ui_thread) {
  HWND found = nullptr;
  EnumThreadWindows(
      ui_thread,
      [](HWND window, LPARAM result) {
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        if (std::wstring_view(name) != L"#32768" || !IsWindowVisible(window)) return TRUE;
        *reinterpret_cast<HWND*>(result) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Into the UI thread's queue, where the menu's loop reads its keys.
void press(HWND popup, WORD key) {
  PostMessageW(popup, WM_KEYDOWN, key, 1);
  PostMessageW(popup, WM_KEYUP, key, 1 | (1u << 30) | (1u << 31));
}

struct ShownMenu {
  int items = 0;
  std::wstring labels;
  bool second_grayed = false;
};

TEST_P(TrayMenuTest, TheChosenItemReachesTheHandlerOnTheUiThread) {
  const DWORD ui_thread = GetCurrentThreadId();
  std::vector<std::string> chosen;
  DWORD handler_thread = 0;
  std::atomic<bool> handled = false;
  auto tray = make_win32_tray(spec(GetParam().menu_on_left_click), [&](const std::string& id) {
    chosen.push_back(id);
    handler_thread = GetCurrentThreadId();
    handled = true;
  });
  ASSERT_TRUE(tray.has_value()) << tray.error();

  HWND window = (*tray)->window();
  ShownMenu shown;
  std::atomic<bool> menu_seen = false;
  std::atomic<bool> gave_up = false;
  std::thread user([&] {
    HWND popup = nullptr;
    menu_seen = test::wait_until([&] { return (popup = shown_popup(ui_thread)) != nullptr; });
    if (menu_seen) {
      if (auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0))) {
        shown.items = GetMenuItemCount(menu);
        for (int i = 0; i < shown.items; ++i) {
          wchar_t label[64] = {};
          GetMenuStringW(menu, i, label, 64, MF_BYPOSITION);
          shown.labels += std::wstring(label) + L"|";
        }
        shown.second_grayed = GetMenuState(menu, 1, MF_BYPOSITION) & MF_GRAYED;
      }
      press(popup, VK_UP);
      press(popup, VK_RETURN);
      if (test::wait_until([&] { return handled.load(); })) return;
    }
    // Ends a menu that is still open and wakes the loop below.
    gave_up = true;
    PostMessageW(window, WM_CANCELMODE, 0, 0);
    PostMessageW(window, WM_NULL, 0, 0);
  });

  PostMessageW(window, TRAY_CALLBACK_MESSAGE, TRAY_ICON_ID, GetParam().mouse_message);
  // The loop of the UI thread, until the handler has run or the user gave up.
  MSG message;
  while (chosen.empty() && !gave_up && GetMessageW(&message, nullptr, 0, 0)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  user.join();

  ASSERT_TRUE(menu_seen) << "no menu opened";
  EXPECT_THAT(chosen, ElementsAre("quit"));
  EXPECT_EQ(handler_thread, ui_thread);
  EXPECT_EQ(shown.items, 3);
  EXPECT_EQ(shown.labels, L"Open Mirelon Dalnik|Salt && Pepper|Quit|");
  EXPECT_TRUE(shown.second_grayed);
}

INSTANTIATE_TEST_SUITE_P(Clicks, TrayMenuTest,
                         testing::Values(Click{"RightClick", WM_RBUTTONUP, false},
                                         Click{"LeftClickWhenAsked", WM_LBUTTONUP, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirelon_dalnik::platform::windows
