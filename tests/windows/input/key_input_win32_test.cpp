/*
 * Checks the Win32 key-input backend in two ways. A parameterised table asks key_for_character for
 * three characters: 'v' must yield a key, while a CJK character and one beyond the Basic
 * Multilingual Plane must fail with exactly invalid_input_error(). The paste test runs an edit
 * control in a top-level window on its own thread, waits until that window is in the foreground,
 * and puts a text on the clipboard through the clipboard service. It then sends Control down, a
 * 'v' click and Control up through a KeySimulator. Finally it polls the edit until it shows the
 * same UTF-16 text.
 */
#include "platform/windows/key_input_win32.hpp"

#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "outcome.hpp"
#include "platform/windows/clipboard_win32.hpp"
#include "platform/windows/win32_text.hpp"
#include "wait_until.hpp"

namespace mirelon_dalnik::platform {
namespace {

using testing_peer::outcome;

// Generous: a loaded machine running Wine.
constexpr std::chrono::seconds CONDITION_WAIT{60};

struct CharacterCase {
  const char* name;
  char32_t character;
  bool has_key;
};

void PrintTo(const CharacterCase& c, std::ostream* out) { *out << c.name; }

class CharacterTable : public testing::TestWithParam<CharacterCase> {};

TEST_P(CharacterTable, KeyOfTheLayout) {
  auto backend = make_win32_key_input();
  ASSERT_TRUE(backend.has_value());
  auto key = (*backend)->key_for_character(GetParam().character);
  if (GetParam().has_key) {
    // The message after << is built only when the expectation fails, so error() is read only when
    // there is no value.
    EXPECT_TRUE(key.has_value()) << key.error();
  } else {
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), invalid_input_error());
  }
}

INSTANTIATE_TEST_SUITE_P(KeyInput, CharacterTable,
                         testing::Values(CharacterCase{"v", U'v', true}, CharacterCase{"cjk", U'\u4E2D', false},
                                         CharacterCase{"beyond_bmp", U'\U0001F600', false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A focused top-level window with an edit control, served by a thread of its own.
class EditWindow {
 public:
  // Blocks until run() has made the window or failed to, so frame_ and edit_ are set before any
  // caller reads them; `made` is used only up to set_value, so the reference to this stack promise
  // is not used after the constructor returns.
  EditWindow() {
    std::promise<void> made;
    auto ready = made.get_future();
    thread_ = std::thread([this, &made] { run(made); });
    ready.wait();
  }
  ~EditWindow() {
    // WM_CLOSE leads through DefWindowProcW to WM_DESTROY, whose PostQuitMessage ends the loop so
    // join returns; without a frame, run() has already returned.
    if (frame_) PostMessageW(frame_, WM_CLOSE, 0, 0);
    thread_.join();
  }

  HWND frame() const { return frame_; }
  std::wstring text() const {
    wchar_t buffer[256] = {};
    // GetWindowTextW sends WM_GETTEXT, which the window's thread answers from its loop; at most
    // 255 units are read.
    GetWindowTextW(edit_, buffer, 256);
    return buffer;
  }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wparam, lparam);
  }

  void run(std::promise<void>& made) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"MirelonDalnikPasteTarget";
    RegisterClassW(&window_class);
    frame_ = CreateWindowExW(0, window_class.lpszClassName, L"paste target", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100,
                             400, 120, nullptr, nullptr, window_class.hInstance, nullptr);
    if (frame_) {
      edit_ = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 10, 10, 360, 30, frame_, nullptr,
                              window_class.hInstance, nullptr);
      // Foreground and focus are only requested here, so the test still polls for the foreground.
      SetForegroundWindow(frame_);
      SetFocus(edit_);
    }
    // Set even when creation failed, so the constructor never hangs; a null frame() is caught by
    // the test.
    made.set_value();
    if (!frame_) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      // TranslateMessage turns key messages into character messages for the edit control.
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  std::thread thread_;
  HWND frame_ = nullptr;
  HWND edit_ = nullptr;
};

TEST(PasteSequence, ControlAndVFromTheLayoutPasteIntoTheFocusedEdit) {
  // The character beyond the BMP makes the pasted text need a surrogate pair.
  constexpr const char* TEXT = "Dalnik \xC3\xBC \xF0\x9F\x98\x80";  // U+00FC, U+1F600
  EditWindow window;
  ASSERT_NE(window.frame(), nullptr);
  ASSERT_TRUE(
      mirelon_dalnik::test::wait_until([&] { return GetForegroundWindow() == window.frame(); }, CONDITION_WAIT));

  auto clipboard = make_win32_clipboard_service();
  ASSERT_EQ(outcome(clipboard->write_clipboard_text(TEXT)), "ok");
  {
    auto backend = make_win32_key_input();
    ASSERT_TRUE(backend.has_value());
    KeySimulator keys(std::move(*backend));
    // Control is held across the 'v' click and released after it, so the edit sees Control+V.
    ASSERT_EQ(outcome(keys.send_key_down(VirtualKey::control)), "ok");
    ASSERT_EQ(outcome(keys.send_character_click(U'v')), "ok");
    ASSERT_EQ(outcome(keys.send_key_up(VirtualKey::control)), "ok");
  }
  // value() throws if the conversion fails.
  auto expected = windows::to_wide(TEXT).value();
  // Polls because the paste is handled later on the window's thread; a failure shows the edit's
  // text in UTF-8, or "?".
  EXPECT_TRUE(mirelon_dalnik::test::wait_until([&] { return window.text() == expected; }, CONDITION_WAIT))
      << "the edit shows \"" << windows::to_utf8(window.text()).value_or("?") << "\"";
}

}  // namespace
}  // namespace mirelon_dalnik::platform
