// One window of the WebView2 backend: the Win32 window that holds a webview (webview2_page.cpp):
// its styles, placement and dpi, its messages, and its end.
// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <shellscalingapi.h>
// clang-format on

#include <algorithm>
#include <cmath>

#include "platform/windows/tray_win32.hpp"
#include "platform/windows/win32_text.hpp"
#include "platform/windows/window_class.hpp"
#include "shell/webview2/webview2_internal.hpp"

namespace mirelon_dalnik::shell::webview2 {
namespace {

namespace win = platform::windows;

constexpr const wchar_t* FRAME_CLASS = L"MirelonDalnikWindow";
constexpr std::string_view WINDOW_GONE = "The window no longer exists.";
constexpr std::string_view NO_FRAME = "The window could not be created: ";
constexpr std::string_view BAD_TITLE = "The window title is not valid UTF-8.";
constexpr UINT BASE_DPI = 96;

int logical_to_physical(double value, UINT dpi) {
  return static_cast<int>(std::max(1L, std::lround(value * dpi / BASE_DPI)));
}

// The dpi of a monitor: the program is aware of each monitor's own.
UINT monitor_dpi(HMONITOR monitor) {
  UINT x = 0, y = 0;
  if (monitor && SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) && x > 0) return x;
  return BASE_DPI;
}

LRESULT CALLBACK frame_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

std::expected<void, std::string> register_frame_class() {
  // No class brush: WM_ERASEBKGND paints a framed window; a transparent one is its page's.
  auto registered =
      win::register_window_class(FRAME_CLASS, &frame_procedure, LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)));
  if (!registered) return std::unexpected(std::string(NO_FRAME) + registered.error());
  return {};
}

WindowState* state_of(HWND window) { return reinterpret_cast<WindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

}  // namespace

void fit_view(WindowState& state) {
  if (!state.controller || !state.window) return;
  RECT client{};
  GetClientRect(state.window, &client);
  state.controller->put_Bounds(client);
}

void release_view(WindowState& state) {
  for (auto& remove : std::exchange(state.registrations, {})) remove();
  if (state.controller) state.controller->Close();
  state.controller.reset();
  state.view.reset();
}

namespace {

// What the window held once it is gone: the webview and the icon.
void release(WindowState& state) {
  release_view(state);
  state.window = nullptr;
  if (state.icon) DestroyIcon(std::exchange(state.icon, nullptr));
}

// Windows that never take the focus: the HUD.
bool takes_no_focus(const WindowDefinition& d) { return !d.focus || !d.focusable; }

LRESULT CALLBACK frame_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  WindowState* state = state_of(window);
  if (!state) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case WM_CLOSE:
      // A window that is not closable, or whose host keeps it, stays.
      if (state->definition.closable && !state->host->on_close_requested()) DestroyWindow(window);
      return 0;
    case WM_ACTIVATE:
      state->host->on_event(LOWORD(wparam) == WA_INACTIVE ? WindowEvent::Kind::Unfocused : WindowEvent::Kind::Focused);
      break;
    case WM_MOVING:
      // The webview places its drop-down lists by where it believes the window is.
      if (state->controller) state->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_MOVE:
      if (state->controller) state->controller->NotifyParentWindowPositionChanged();
      state->host->on_event(WindowEvent::Kind::Moved);
      break;
    case WM_MOUSEACTIVATE:
      // A click on the HUD, or on the webview's windows inside it (whose default handling asks
      // this window), leaves the focus where it is.
      if (takes_no_focus(state->definition)) return MA_NOACTIVATE;
      break;
    case WM_DPICHANGED: {
      // Moved to a monitor of another dpi: the system's rectangle keeps the logical size.
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ERASEBKGND:
      // Painted until the webview covers it (behind a message box, say); a transparent window
      // leaves it to the page.
      if (state->definition.transparent) break;
      {
        RECT client{};
        GetClientRect(window, &client);
        FillRect(reinterpret_cast<HDC>(wparam), &client, GetSysColorBrush(COLOR_WINDOW));
      }
      return 1;
    case WM_SIZE:
      fit_view(*state);
      state->host->on_event(WindowEvent::Kind::Resized);
      break;
    case WM_ENDSESSION:
      // The session ends, and the process with it once this returns: the webviews first.
      if (wparam) end_windows(state->runtime);
      return 0;
    case WM_DESTROY:
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      release(*state);
      state->host->on_event(WindowEvent::Kind::Destroyed);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

class WebView2Window final : public NativeWindow {
 public:
  explicit WebView2Window(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}

  // The host may be gone by now: the window is destroyed without telling it.
  ~WebView2Window() override {
    auto runtime = state_->runtime;
    runtime->on_ui([state = std::move(state_)] {
      if (HWND window = state->window) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        DestroyWindow(window);
      }
      release(*state);
    });
  }

  const std::shared_ptr<WindowState>& state() const { return state_; }

  Result show() override {
    HWND window = state_->window;
    if (!window) return gone();
    // A window that is not to take the focus is shown without activating it.
    ShowWindow(window, state_->definition.focus ? SW_SHOW : SW_SHOWNOACTIVATE);
    if (state_->definition.always_on_top)
      SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    return {};
  }

  Result hide() override {
    if (!state_->window) return gone();
    ShowWindow(state_->window, SW_HIDE);
    return {};
  }

  Result set_focus() override {
    HWND window = state_->window;
    if (!window) return gone();
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    if (!IsWindowVisible(window)) ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    if (state_->controller) state_->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    return {};
  }

  Result set_position(PhysicalPosition position) override {
    if (!state_->window) return gone();
    SetWindowPos(state_->window, nullptr, position.x, position.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
    return {};
  }

  std::expected<std::optional<Monitor>, std::string> current_monitor() override {
    if (!state_->window) return std::unexpected(std::string(WINDOW_GONE));
    // The nearest one for a window off every screen, as the other platform answers.
    HMONITOR monitor = MonitorFromWindow(state_->window, MONITOR_DEFAULTTONEAREST);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (!monitor || !GetMonitorInfoW(monitor, &info)) return std::optional<Monitor>();
    const RECT& area = info.rcMonitor;
    return Monitor{
        {area.left, area.top},
        {static_cast<std::uint32_t>(area.right - area.left), static_cast<std::uint32_t>(area.bottom - area.top)},
        static_cast<double>(monitor_dpi(monitor)) / BASE_DPI};
  }

  std::expected<PhysicalSize, std::string> outer_size() override {
    RECT frame{};
    if (!state_->window || !GetWindowRect(state_->window, &frame)) return std::unexpected(std::string(WINDOW_GONE));
    return PhysicalSize{static_cast<std::uint32_t>(frame.right - frame.left),
                        static_cast<std::uint32_t>(frame.bottom - frame.top)};
  }

  bool is_visible() override { return state_->window && IsWindowVisible(state_->window); }

  void evaluate_script(const std::string& script) override {
    if (state_->view) state_->view->ExecuteScript(wide(script).c_str(), nullptr);
  }

  // Answers and events go to the page as web messages, which the transport hands on.
  void deliver_answer(std::uint64_t id, bool ok, const std::string& json_text) override {
    post_json("{\"kind\":\"answer\",\"id\":" + std::to_string(id) + ",\"ok\":" + (ok ? "true" : "false") +
              ",\"value\":" + json_text + "}");
  }
  void deliver_event(std::uint64_t handler, const std::string& event_json) override {
    post_json("{\"kind\":\"callback\",\"id\":" + std::to_string(handler) + ",\"value\":" + event_json + "}");
  }

  std::string current_url() override {
    CoText source;
    if (!state_->view || FAILED(state_->view->get_Source(source.out()))) return {};
    return shell_form(narrow(source.get()));
  }

 private:
  void post_json(const std::string& json) {
    if (state_->view) state_->view->PostWebMessageAsJson(wide(json).c_str());
  }
  static Result gone() { return std::unexpected(std::string(WINDOW_GONE)); }
  std::shared_ptr<WindowState> state_;
};

std::expected<std::unique_ptr<WebView2Window>, std::string> make_frame(const std::shared_ptr<Runtime>& runtime,
                                                                       const WindowDefinition& definition,
                                                                       const Image& icon, PageSource page,
                                                                       WindowHost& host) {
  if (auto registered = register_frame_class(); !registered) return std::unexpected(registered.error());
  auto title = win::to_wide(definition.title.value_or(std::string(DEFAULT_WINDOW_TITLE)));
  if (!title) return std::unexpected(std::string(BAD_TITLE));
  auto state = std::make_shared<WindowState>();
  state->runtime = runtime;
  state->definition = definition;
  state->host = &host;
  state->page = std::move(page);

  // The primary monitor's work area and dpi, where a new window starts.
  HMONITOR monitor = MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  RECT work{};
  if (monitor && GetMonitorInfoW(monitor, &info))
    work = info.rcWork;
  else
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const RECT rect = initial_frame_rect(definition, work, monitor_dpi(monitor));
  const FrameStyle style = frame_style(definition);
  HWND window = CreateWindowExW(style.ex_style, FRAME_CLASS, title->c_str(), style.style, rect.left, rect.top,
                                rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr,
                                GetModuleHandleW(nullptr), state.get());
  if (!window) return std::unexpected(std::string(NO_FRAME) + win::system_error_text(GetLastError()));
  state->window = window;
  runtime->windows.push_back(state);
  std::erase_if(runtime->windows, [](const std::weak_ptr<WindowState>& w) { return w.expired(); });
  if (!definition.closable)
    if (HMENU menu = GetSystemMenu(window, FALSE)) EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  if (auto picture = win::icon_from_picture({icon.width, icon.height, icon.rgba})) {
    // One icon serves both sizes.
    state->icon = *picture;
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(state->icon));
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(state->icon));
  }
  auto native = std::make_unique<WebView2Window>(state);
  if (definition.visible) {
    (void)native->show();
    if (definition.focus) SetForegroundWindow(window);
  }
  return native;
}

}  // namespace

FrameStyle frame_style(const WindowDefinition& d) {
  FrameStyle style;
  if (d.decorations) {
    style.style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
    if (d.minimizable) style.style |= WS_MINIMIZEBOX;
    if (d.maximizable && d.resizable) style.style |= WS_MAXIMIZEBOX;
    if (d.resizable) style.style |= WS_THICKFRAME;
  } else {
    style.style = WS_POPUP;
    if (d.resizable) style.style |= WS_THICKFRAME;
  }
  if (d.always_on_top) style.ex_style |= WS_EX_TOPMOST;
  if (d.skip_taskbar)
    style.ex_style |= WS_EX_TOOLWINDOW;
  else
    style.ex_style |= WS_EX_APPWINDOW;
  if (!d.focus || !d.focusable) style.ex_style |= WS_EX_NOACTIVATE;
  // No surface of its own behind the webview's: where the page is transparent, what lies below
  // the window shows.
  if (d.transparent) style.ex_style |= WS_EX_NOREDIRECTIONBITMAP;
  return style;
}

RECT initial_frame_rect(const WindowDefinition& d, const RECT& work_area, UINT dpi) {
  const FrameStyle style = frame_style(d);
  RECT frame{0, 0, logical_to_physical(d.width, dpi), logical_to_physical(d.height, dpi)};
  AdjustWindowRectExForDpi(&frame, style.style, FALSE, style.ex_style, dpi);
  const LONG width = frame.right - frame.left;
  const LONG height = frame.bottom - frame.top;
  const LONG left = work_area.left + (work_area.right - work_area.left - width) / 2;
  const LONG top =
      d.center ? work_area.top + (work_area.bottom - work_area.top - height) / 2 : work_area.bottom - height;
  return {left, top, left + width, top + height};
}

std::expected<std::unique_ptr<NativeWindow>, std::string> create_frame(const std::shared_ptr<Runtime>& runtime,
                                                                       const WindowDefinition& definition,
                                                                       const Image& icon, PageSource page,
                                                                       WindowHost& host) {
  auto frame = make_frame(runtime, definition, icon, std::move(page), host);
  if (!frame) return std::unexpected(frame.error());
  return std::unique_ptr<NativeWindow>(std::move(*frame));
}

std::expected<std::unique_ptr<NativeWindow>, std::string> create_webview2_window(
    const std::shared_ptr<Runtime>& runtime, const WindowDefinition& definition, const Image& icon, PageSource page,
    WindowHost& host) {
  if (auto started = start_environment(runtime, wide(definition.title.value_or(std::string(DEFAULT_WINDOW_TITLE))));
      !started)
    return std::unexpected(started.error());
  auto frame = make_frame(runtime, definition, icon, std::move(page), host);
  if (!frame) return std::unexpected(frame.error());
  std::weak_ptr<WindowState> state = (*frame)->state();
  when_environment_ready(runtime, [state](ICoreWebView2Environment* environment) {
    if (auto owner = state.lock()) attach(owner, environment);
  });
  return std::unique_ptr<NativeWindow>(std::move(*frame));
}


void end_windows(const std::shared_ptr<Runtime>& runtime) {
  for (auto& weak : std::exchange(runtime->windows, {})) {
    auto state = weak.lock();
    if (!state || !state->window) continue;
    HWND window = state->window;
    // The host is told nothing more: the program is ending.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    release(*state);
    DestroyWindow(window);
  }
}

}  // namespace mirelon_dalnik::shell::webview2
