// The WebView2 backend under Wine, which has no WebView2 runtime: the start that tells the user
// so, the UI thread's queue, and the windows as far as they exist without a webview.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "backend_loop_contract.hpp"
#include "recording_host.hpp"
#include "shell/webview2/webview2_backend.hpp"
#include "shell/webview2/webview2_internal.hpp"
#include "wait_until.hpp"
#include "window_table.hpp"
#include "wine_path.hpp"

namespace mirelon_dalnik::shell::webview2 {
namespace {

namespace fs = std::filesystem;
using test::hud_definition;
using test::main_definition;
using test::RecordingHost;
using testing::HasSubstr;

constexpr auto WAIT_LIMIT = std::chrono::seconds(120);

// Runs the messages of this thread until `done` holds or the limit passes.
template <typename Condition>
bool pump_until(Condition done) {
  auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ---- The start without a runtime

struct Dialog {
  HWND window = nullptr;
  std::wstring title;
  std::wstring text;
};

// The message box of process `pid`, once it shows: a dialog window with a static text.
std::optional<Dialog> await_dialog(DWORD pid) {
  Dialog found;
  mirelon_dalnik::test::wait_until(
      [&] {
        struct Search {
          DWORD pid;
          HWND window;
        } search{pid, nullptr};
        EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
              auto* s = reinterpret_cast<Search*>(data);
              DWORD owner = 0;
              GetWindowThreadProcessId(window, &owner);
              wchar_t type[16]{};
              GetClassNameW(window, type, 16);
              if (owner != s->pid || std::wstring(type) != L"#32770" || !IsWindowVisible(window)) return TRUE;
              s->window = window;
              return FALSE;
            },
            reinterpret_cast<LPARAM>(&search));
        found.window = search.window;
        return found.window != nullptr;
      },
      WAIT_LIMIT);
  if (!found.window) return std::nullopt;
  wchar_t buffer[2048]{};
  GetWindowTextW(found.window, buffer, 2048);
  found.title = buffer;
  // The message box's text is its static control, id 0xFFFF.
  GetDlgItemTextW(found.window, 0xFFFF, buffer, 2048);
  found.text = buffer;
  return found;
}

struct Outcome {
  std::optional<Dialog> dialog;
  std::optional<DWORD> exit_code;
};

// Starts the peer, finds its message box, reads and dismisses it, and waits for the exit.
Outcome start_and_dismiss(const fs::path& exe) {
  Outcome outcome;
  std::wstring command = L"\"" + exe.native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return outcome;
  CloseHandle(process.hThread);
  outcome.dialog = await_dialog(process.dwProcessId);
  if (outcome.dialog) PostMessageW(outcome.dialog->window, WM_COMMAND, IDOK, 0);
  DWORD code = 0;
  if (WaitForSingleObject(process.hProcess, 120'000) == WAIT_OBJECT_0 && GetExitCodeProcess(process.hProcess, &code))
    outcome.exit_code = code;
  else
    TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hProcess);
  return outcome;
}

// The shell started as the program starts it, and the program itself as it is shipped.
class WebView2StartWithoutRuntimeTest : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Programs, WebView2StartWithoutRuntimeTest, testing::Values(START_PEER_EXE, PROGRAM_EXE),
                         [](const auto& info) { return info.index == 0 ? "StartPeer" : "Program"; });

TEST_P(WebView2StartWithoutRuntimeTest, TheUserIsToldAndTheStartFails) {
  auto outcome = start_and_dismiss(mirelon_dalnik::test::wine_path(GetParam()));
  ASSERT_TRUE(outcome.dialog.has_value()) << "no message box";
  EXPECT_EQ(outcome.dialog->title, L"Mirelon Dalnik");
  EXPECT_EQ(outcome.dialog->text, runtime_missing_message(L"Mirelon Dalnik"));
  EXPECT_THAT(outcome.dialog->text, HasSubstr(L"Microsoft Edge WebView2 Runtime"));
  EXPECT_THAT(outcome.dialog->text, HasSubstr(L"https://developer.microsoft.com/microsoft-edge/webview2/"));
  EXPECT_EQ(outcome.exit_code, std::optional<DWORD>(101));
}

TEST(WebView2StartTest, WithoutTheLoaderBesideTheProgramTheUserIsToldAndTheStartFails) {
  // A copy of the peer in a folder of its own, without WebView2Loader.dll.
  fs::path folder = fs::temp_directory_path() / ("dalnik-webview2-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(folder);
  fs::path copy = folder / "start-peer.exe";
  fs::copy_file(mirelon_dalnik::test::wine_path(START_PEER_EXE), copy, fs::copy_options::overwrite_existing);
  auto outcome = start_and_dismiss(copy);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  ASSERT_TRUE(outcome.dialog.has_value()) << "no message box";
  EXPECT_EQ(outcome.dialog->title, L"Mirelon Dalnik");
  EXPECT_THAT(outcome.dialog->text, HasSubstr(L"WebView2Loader.dll is missing"));
  EXPECT_EQ(outcome.exit_code, std::optional<DWORD>(101));
}

// A failure of the runtime after the start (its environment, a window's webview): the user is
// told once, in the first window's name, and the loop ends with the fatal exit code.
TEST(WebView2StartTest, ALaterFailureOfTheRuntimeIsToldOnceAndEndsTheLoop) {
  auto runtime = std::make_shared<Runtime>();
  runtime->queue = std::move(*UiQueue::create());
  runtime->environment.title = L"Mirelon Dalnik";
  runtime->environment.state = Environment::State::Creating;
  std::optional<Dialog> dialog;
  std::thread peer([&] {
    dialog = await_dialog(GetCurrentProcessId());
    if (dialog) PostMessageW(dialog->window, WM_COMMAND, IDOK, 0);
  });
  runtime->queue->post([&] {
    runtime_failed(runtime, "a window's webview", E_FAIL);
    runtime_failed(runtime, "a window's webview", E_FAIL);  // no second box
  });
  EXPECT_EQ(runtime->queue->loop(), 101);
  peer.join();
  ASSERT_TRUE(dialog.has_value()) << "no message box";
  EXPECT_EQ(dialog->title, L"Mirelon Dalnik");
  EXPECT_THAT(dialog->text, HasSubstr(L"could not start the Microsoft Edge WebView2 Runtime"));
  EXPECT_EQ(runtime->environment.state, Environment::State::Failed);
}

// ---- The UI thread's loop

// Its contract, with a nested loop as a message box or a menu runs it.
struct WebView2Loop {
  static std::unique_ptr<Backend> make_backend() { return make_webview2_backend(); }
  static void run_nested_loop() {
    for (int i = 0; i < 50; ++i) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(WebView2, BackendLoopContract, WebView2Loop);

// ---- The tray and the folders

class WebView2BackendTest : public testing::Test {
 protected:
  std::unique_ptr<Backend> backend = make_webview2_backend();
};

// The platform's notification-area icon behind the shell's tray: made, changed and removed.
TEST_F(WebView2BackendTest, TrayIsTheNotificationAreaIcon) {
  TrayIconSpec spec{.id = "dalnik",
                    .icon = {32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 200)},
                    .tooltip = "Mirelon Dalnik",
                    .menu = {{{"open", "Open"}, {"quit", "Quit"}}},
                    .menu_on_left_click = false};
  auto tray = backend->create_tray(spec, [](const std::string&) {});
  ASSERT_TRUE(tray.has_value()) << tray.error();
  EXPECT_TRUE((*tray)->set_icon({32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 90)}).has_value());
  EXPECT_FALSE((*tray)->set_icon({3, 3, {}}).has_value());
  (*tray)->remove();
  EXPECT_FALSE((*tray)->set_icon(spec.icon).has_value());
}

TEST_F(WebView2BackendTest, UserConfigDirIsTheRoamingApplicationDataFolder) {
  auto dir = backend->user_config_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_THAT(*dir, HasSubstr("AppData\\Roaming"));
}

// ---- The windows without a webview

Image square() {
  Image image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 255)};
  return image;
}

// Where frameless windows start, at the system's dpi: the logical size scaled, centred or at the
// bottom centre of the work area (which may start left of or above the primary monitor).
TEST(FramePlacementTest, FramelessWindowsStartCentredOrAtTheBottomCentreOfTheWorkArea) {
  struct Case {
    bool center;
    RECT work;
    UINT dpi;
    RECT expected;
  };
  const Case cases[] = {
      {false, {0, 0, 1920, 1040}, 96, {780, 976, 1140, 1040}},
      {false, {0, 0, 1920, 1040}, 144, {690, 944, 1230, 1040}},
      {false, {-1920, 40, 0, 1080}, 96, {-1140, 1016, -780, 1080}},
      {true, {0, 0, 1280, 760}, 96, {460, 348, 820, 412}},
      {false, {0, 0, 300, 600}, 96, {-30, 536, 330, 600}},  // wider than the area: centred all the same
  };
  for (const Case& c : cases) {
    WindowDefinition definition = hud_definition();
    definition.center = c.center;
    const RECT rect = initial_frame_rect(definition, c.work, c.dpi);
    EXPECT_EQ((std::array{rect.left, rect.top, rect.right, rect.bottom}),
              (std::array{c.expected.left, c.expected.top, c.expected.right, c.expected.bottom}))
        << "dpi " << c.dpi << ", work area left " << c.work.left;
  }
}

class WindowFrameTest : public testing::Test {
 protected:
  std::unique_ptr<NativeWindow> make(const WindowDefinition& definition, WindowHost& host) {
    auto window = create_frame(runtime, definition, square(), PageSource{}, host);
    EXPECT_TRUE(window.has_value()) << window.error();
    return window ? std::move(*window) : nullptr;
  }
  static HWND find(const wchar_t* title) { return FindWindowW(L"MirelonDalnikWindow", title); }
  // A frame made under a title of the test's own, and its window as found by that title.
  std::pair<std::unique_ptr<NativeWindow>, HWND> make_titled(WindowDefinition definition, const std::string& title,
                                                             WindowHost& host) {
    definition.title = title;
    auto window = make(definition, host);
    return {std::move(window), find(std::wstring(title.begin(), title.end()).c_str())};
  }
  struct Styles {
    DWORD style, ex_style;
  };
  static Styles styles_of(HWND window) {
    return {static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)),
            static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE))};
  }
  static RECT work_area() {
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    return work;
  }
  std::shared_ptr<Runtime> runtime = [] {
    auto made = std::make_shared<Runtime>();
    made->queue = std::move(*UiQueue::create());
    return made;
  }();
};

TEST_F(WindowFrameTest, HudIsAHiddenTopMostToolWindowThatNeverTakesTheFocus) {
  RecordingHost host;
  const WindowDefinition definition = hud_definition();
  auto [window, hud] = make_titled(definition, "hud frame test", host);
  ASSERT_TRUE(window);
  ASSERT_TRUE(hud);
  const auto [style, ex_style] = styles_of(hud);
  EXPECT_EQ(ex_style & (WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE | WS_EX_APPWINDOW),
            static_cast<DWORD>(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE));
  // Transparent: no surface of its own behind the page (as made; Wine may not keep the flag).
  EXPECT_TRUE(frame_style(definition).ex_style & WS_EX_NOREDIRECTIONBITMAP);
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME | WS_SYSMENU));
  EXPECT_FALSE(window->is_visible());

  // Made at the bottom centre of the work area, at its logical size (96 dpi under Wine).
  const RECT work = work_area();
  RECT frame{};
  GetWindowRect(hud, &frame);
  EXPECT_EQ(frame.right - frame.left, 360);
  EXPECT_EQ(frame.bottom - frame.top, 64);
  EXPECT_EQ(frame.left, work.left + (work.right - work.left - 360) / 2);
  EXPECT_EQ(frame.bottom, work.bottom);
  EXPECT_EQ(window->outer_size(), (PhysicalSize{360, 64}));

  // Shown without taking the focus from the window that has it.
  RecordingHost other_host;
  auto other = make(main_definition(), other_host);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->set_focus().has_value());
  HWND main = find(L"Mirelon Dalnik");
  pump_until([&] { return GetForegroundWindow() == main; });
  ASSERT_EQ(GetForegroundWindow(), main);
  // Where the HUD goes on the 1280 by 800 screen of the tests.
  ASSERT_TRUE(window->set_position({460, 688}).has_value());
  ASSERT_TRUE(window->show().has_value());
  pump_until([&] { return IsWindowVisible(hud) != FALSE; });
  EXPECT_TRUE(window->is_visible());
  EXPECT_EQ(GetForegroundWindow(), main);
  EXPECT_NE(GetActiveWindow(), hud);
  GetWindowRect(hud, &frame);
  EXPECT_EQ(frame.left, 460);
  EXPECT_EQ(frame.top, 688);

  auto monitor = window->current_monitor();
  ASSERT_TRUE(monitor.has_value()) << monitor.error();
  ASSERT_TRUE(monitor->has_value());
  EXPECT_EQ((*monitor)->size, (PhysicalSize{1280, 800}));

  // No close: a close request is not even put to the host.
  SendMessageW(hud, WM_CLOSE, 0, 0);
  EXPECT_EQ(host.close_requests, 0);
  EXPECT_TRUE(IsWindow(hud));
  ASSERT_TRUE(window->hide().has_value());
  EXPECT_FALSE(window->is_visible());
}

TEST_F(WindowFrameTest, SettingsWindowIsCentredFramedAndFixedAndAsksBeforeClosing) {
  RecordingHost host;
  auto [window, main] = make_titled(main_definition(), "main frame test", host);
  ASSERT_TRUE(window);
  ASSERT_TRUE(main);
  const auto [style, ex_style] = styles_of(main);
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX),
            static_cast<DWORD>(WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX));
  EXPECT_FALSE(style & (WS_THICKFRAME | WS_MAXIMIZEBOX));
  EXPECT_FALSE(ex_style & (WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE));
  EXPECT_TRUE(window->is_visible());

  // The client area has the logical size; the frame is centred in the work area.
  RECT client{}, frame{};
  GetClientRect(main, &client);
  GetWindowRect(main, &frame);
  EXPECT_EQ(client.right, 440);
  EXPECT_EQ(client.bottom, 640);
  const RECT work = work_area();
  EXPECT_EQ(frame.left, work.left + (work.right - work.left - (frame.right - frame.left)) / 2);
  EXPECT_EQ(frame.top, work.top + (work.bottom - work.top - (frame.bottom - frame.top)) / 2);

  // A kept close leaves the window; a granted one destroys it and says so.
  SendMessageW(main, WM_CLOSE, 0, 0);
  EXPECT_EQ(host.close_requests, 1);
  EXPECT_TRUE(IsWindow(main));
  host.keep_open = false;
  SendMessageW(main, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(main));
  EXPECT_TRUE(host.saw(WindowEvent::Kind::Destroyed));
  EXPECT_FALSE(window->show().has_value());
}

}  // namespace
}  // namespace mirelon_dalnik::shell::webview2
