// One window of the WebView2 backend: a Win32 window whose WebView2 controller shows a page
// served from the page table, with the page's scripts, its bridge over web messages and the
// navigation policy.
// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <shellscalingapi.h>
#include <shlwapi.h>
// clang-format on

#include <algorithm>
#include <cmath>

#include "platform/windows/tray_win32.hpp"
#include "platform/windows/win32_text.hpp"
#include "platform/windows/window_class.hpp"
#include "shell/navigation.hpp"
#include "shell/webview2/bridge_transport.hpp"
#include "shell/webview2/webview2_internal.hpp"

namespace mirelon_dalnik::shell::webview2 {
namespace {

namespace win = platform::windows;

constexpr const wchar_t* FRAME_CLASS = L"MirelonDalnikWindow";
constexpr std::string_view WINDOW_GONE = "The window no longer exists.";
constexpr std::string_view NO_FRAME = "The window could not be created: ";
constexpr std::string_view BAD_TITLE = "The window title is not valid UTF-8.";
constexpr std::string_view HTML_SUFFIX = ".html";
constexpr UINT BASE_DPI = 96;

std::wstring wide(std::string_view text) { return win::to_wide(text).value_or(L""); }
std::string narrow(const wchar_t* text) { return text ? win::to_utf8(text).value_or("") : ""; }

int logical_to_physical(double value, UINT dpi) {
  return static_cast<int>(std::max(1L, std::lround(value * dpi / BASE_DPI)));
}

// The dpi of a monitor: the program is aware of each monitor's own.
UINT monitor_dpi(HMONITOR monitor) {
  UINT x = 0, y = 0;
  if (monitor && SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) && x > 0) return x;
  return BASE_DPI;
}

// Injected scripts run in every frame under WebView2; ours belong to the top document only.
std::wstring top_frame_only(std::string_view script) {
  std::string wrapped = "if (window.top === window) {\n";
  wrapped += script;
  wrapped += "\n}\n";
  return wide(wrapped);
}

}  // namespace

struct WindowState {
  std::shared_ptr<Runtime> runtime;
  WindowDefinition definition;
  WindowHost* host = nullptr;
  PageSource page;
  HWND window = nullptr;  // null once destroyed
  HICON icon = nullptr;   // the window's, freed with it
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> view;
  // Each removes one event registration of the view.
  std::vector<std::function<void()>> registrations;
};

namespace {

// The shell compares page URLs with its own origin; the pages' host here stands for it.
std::string shell_form(std::string url) {
  if (url.starts_with(PAGE_ORIGIN)) return std::string(LOCAL_ORIGIN) + url.substr(PAGE_ORIGIN.size());
  return url;
}

// Where a navigation may go is the host's decision, asked in the shell's form of the URL.
NavigationDecision decide(WindowState& state, const std::string& url, NavigationKind kind, bool main_frame) {
  const std::string shell_url = shell_form(url);
  return state.host->on_navigation({shell_url, kind, main_frame});
}

LRESULT CALLBACK frame_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

std::expected<void, std::string> register_frame_class() {
  // No background brush: the page paints everything, a transparent one included.
  auto registered =
      win::register_window_class(FRAME_CLASS, &frame_procedure, LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)));
  if (!registered) return std::unexpected(std::string(NO_FRAME) + registered.error());
  return {};
}

WindowState* state_of(HWND window) { return reinterpret_cast<WindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

void fit_view(WindowState& state) {
  if (!state.controller || !state.window) return;
  RECT client{};
  GetClientRect(state.window, &client);
  state.controller->put_Bounds(client);
}

// The webview: its event registrations removed, then closed, while the window still exists.
void release_view(WindowState& state) {
  for (auto& remove : std::exchange(state.registrations, {})) remove();
  if (state.controller) state.controller->Close();
  state.controller.reset();
  state.view.reset();
}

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

// ---- The page

void serve_page(WindowState& state, ICoreWebView2Environment* environment,
                ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.out())) || !request) return;
  CoText uri;
  request->get_Uri(uri.out());
  std::string url = narrow(uri.get());
  if (!url.starts_with(PAGE_ORIGIN)) return;
  // The key is the path with its leading "/", without query or fragment.
  std::string key = "/" + url.substr(PAGE_ORIGIN.size());
  key = key.substr(0, key.find_first_of("?#"));
  std::optional<std::string> body = state.page.load ? state.page.load(key) : std::nullopt;

  Com<ICoreWebView2WebResourceResponse> response;
  if (!body) {
    environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.out());
  } else {
    Com<IStream> stream = Com<IStream>::adopt(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(body->data()), static_cast<UINT>(body->size())));
    std::string headers =
        key.ends_with(HTML_SUFFIX) ? "Content-Type: text/html" : "Content-Type: application/octet-stream";
    if (state.page.content_policy)
      if (auto policy = state.page.content_policy(key)) headers += "\r\nContent-Security-Policy: " + *policy;
    environment->CreateWebResourceResponse(stream.get(), 200, L"OK", wide(headers).c_str(), response.out());
  }
  if (response) args->put_Response(response.get());
}

void on_message(WindowState& state, ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoText source;
  CoText text;
  args->get_Source(source.out());
  // Only strings are calls of the bridge.
  if (FAILED(args->TryGetWebMessageAsString(text.out()))) return;
  // The event of the view itself carries only the top document's messages, with its URL.
  state.host->on_top_page_message(narrow(text.get()), shell_form(narrow(source.get())));
}

// A navigation of the page (main_frame) or of a frame inside it: only Load lets it go on.
void on_navigation(WindowState& state, ICoreWebView2NavigationStartingEventArgs* args, bool main_frame) {
  CoText uri;
  BOOL user = FALSE;
  args->get_Uri(uri.out());
  args->get_IsUserInitiated(&user);
  const std::string url = narrow(uri.get());
  // A gesture of the user counts as following a link.
  if (decide(state, url, user ? NavigationKind::Link : NavigationKind::Other, main_frame) != NavigationDecision::Load)
    args->put_Cancel(TRUE);
}

// No page opens a window of its own: the request is always taken here, and the decision only says
// whether the URL goes to the browser instead.
void on_new_window(WindowState& state, ICoreWebView2NewWindowRequestedEventArgs* args) {
  CoText uri;
  args->get_Uri(uri.out());
  args->put_Handled(TRUE);
  (void)decide(state, narrow(uri.get()), NavigationKind::NewWindow, true);
}

// Nor saves a file.
void on_download(WindowState& state, ICoreWebView2DownloadStartingEventArgs* args) {
  args->put_Cancel(TRUE);
  args->put_Handled(TRUE);
  Com<ICoreWebView2DownloadOperation> operation;
  CoText uri;
  if (SUCCEEDED(args->get_DownloadOperation(operation.out())) && operation) operation->get_Uri(uri.out());
  (void)decide(state, narrow(uri.get()), NavigationKind::Download, true);
}

void apply_settings(WindowState& state) {
  Com<ICoreWebView2Settings> settings;
  if (FAILED(state.view->get_Settings(settings.out())) || !settings) return;
  settings->put_AreDefaultContextMenusEnabled(FALSE);
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  settings->put_IsWebMessageEnabled(TRUE);
  // Reload, print, find and the like: the pages are an application, not documents.
  if (auto third = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3))
    third->put_AreBrowserAcceleratorKeysEnabled(FALSE);
}

// A process of the webview ended. Only the browser's and the page's own renderer's ends touch the
// page; a helper's end (GPU, utility, ...) or a renderer that stops answering leave it, and its
// listeners, as they are.
void on_process_failed(const std::shared_ptr<WindowState>& shared, ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
    // The document is gone; a new one replaces it, and its start drops the old listeners.
    if (shared->view) shared->view->Reload();
    return;
  }
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) return;
  // Every webview is closed with its browser: each window gets a new one from a new browser.
  auto runtime = shared->runtime;
  for (auto& weak : runtime->windows)
    if (auto window = weak.lock()) release_view(*window);
  restart_browser(runtime);
}

void watch(const std::shared_ptr<WindowState>& shared, ICoreWebView2Environment* environment) {
  WindowState& state = *shared;
  std::weak_ptr<WindowState> weak = shared;
  EventRegistrationToken token{};
  Com<ICoreWebView2Environment> env = Com<ICoreWebView2Environment>::share(environment);
  Com<ICoreWebView2> view = state.view;
  // Registered through `add`; the remover is kept for the end.
  auto keep = [&](void (*remove)(ICoreWebView2*, EventRegistrationToken)) {
    state.registrations.push_back([view, token, remove] { remove(view.get(), token); });
  };

  const std::wstring filter = wide(std::string(PAGE_ORIGIN) + "*");
  state.view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  state.view->add_WebResourceRequested(
      make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [weak, env](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            if (auto owner = weak.lock()) serve_page(*owner, env.get(), args);
            return S_OK;
          })
          .get(),
      &token);
  keep([](ICoreWebView2* v, EventRegistrationToken t) { v->remove_WebResourceRequested(t); });
  state.registrations.push_back([view, filter] {
    view->RemoveWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  });
  // The top document's messages only: a frame's messages go to its own frame object.
  state.view->add_WebMessageReceived(make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
                                         IID_ICoreWebView2WebMessageReceivedEventHandler,
                                         [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                                           if (auto owner = weak.lock()) on_message(*owner, args);
                                           return S_OK;
                                         })
                                         .get(),
                                     &token);
  keep([](ICoreWebView2* v, EventRegistrationToken t) { v->remove_WebMessageReceived(t); });
  for (bool main_frame : {true, false}) {
    auto navigation = make_handler<ICoreWebView2NavigationStartingEventHandler>(
        IID_ICoreWebView2NavigationStartingEventHandler,
        [weak, main_frame](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
          if (auto owner = weak.lock()) on_navigation(*owner, args, main_frame);
          return S_OK;
        });
    if (main_frame) {
      state.view->add_NavigationStarting(navigation.get(), &token);
      keep([](ICoreWebView2* v, EventRegistrationToken t) { v->remove_NavigationStarting(t); });
    } else {
      state.view->add_FrameNavigationStarting(navigation.get(), &token);
      keep([](ICoreWebView2* v, EventRegistrationToken t) { v->remove_FrameNavigationStarting(t); });
    }
  }
  // The document that registered listeners is gone once a new one starts loading.
  state.view->add_ContentLoading(make_handler<ICoreWebView2ContentLoadingEventHandler>(
                                     IID_ICoreWebView2ContentLoadingEventHandler,
                                     [weak](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                                       if (auto owner = weak.lock()) owner->host->on_page_gone();
                                       return S_OK;
                                     })
                                     .get(),
                                 &token);
  keep([](ICoreWebView2* v, EventRegistrationToken t) { v->remove_ContentLoading(t); });
  state.view->add_ProcessFailed(make_handler<ICoreWebView2ProcessFailedEventHandler>(
                                    IID_ICoreWebView2ProcessFailedEventHandler,
                                    [weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                      if (auto owner = weak.lock()) on_process_failed(owner, args);
                                      return S_OK;
                                    })
                                    .get(),
                                &token);
  keep([](ICoreWebView2* v, EventRegistrationToken t) { v->remove_ProcessFailed(t); });
  state.view->add_NewWindowRequested(make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
                                         IID_ICoreWebView2NewWindowRequestedEventHandler,
                                         [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                           if (auto owner = weak.lock()) on_new_window(*owner, args);
                                           return S_OK;
                                         })
                                         .get(),
                                     &token);
  keep([](ICoreWebView2* v, EventRegistrationToken t) { v->remove_NewWindowRequested(t); });
  if (auto fourth = state.view.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    fourth->add_DownloadStarting(make_handler<ICoreWebView2DownloadStartingEventHandler>(
                                     IID_ICoreWebView2DownloadStartingEventHandler,
                                     [weak](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                                       if (auto owner = weak.lock()) on_download(*owner, args);
                                       return S_OK;
                                     })
                                     .get(),
                                 &token);
    state.registrations.push_back([fourth, token] { fourth->remove_DownloadStarting(token); });
  }
}

// The scripts in order, then the page once the last one is registered.
void load_page(const std::shared_ptr<WindowState>& shared) {
  WindowState& state = *shared;
  std::vector<std::wstring> scripts;
  scripts.push_back(top_frame_only(TRANSPORT_SCRIPT));
  for (const auto& script : state.page.init_scripts) scripts.push_back(top_frame_only(script));
  auto left = std::make_shared<std::size_t>(scripts.size());
  std::weak_ptr<WindowState> weak = shared;
  auto navigate = [weak] {
    auto owner = weak.lock();
    if (!owner || !owner->view) return;
    std::string path = owner->page.url_path;
    if (path.starts_with('/')) path.erase(0, 1);
    owner->view->Navigate(wide(std::string(PAGE_ORIGIN) + path).c_str());
  };
  for (const auto& script : scripts)
    state.view->AddScriptToExecuteOnDocumentCreated(
        script.c_str(), make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                            [left, navigate](HRESULT, LPCWSTR) {
                              if (--*left == 0) navigate();
                              return S_OK;
                            })
                            .get());
}

void attach(const std::shared_ptr<WindowState>& shared, ICoreWebView2Environment* environment) {
  if (!shared->window) return;
  std::weak_ptr<WindowState> weak = shared;
  Com<ICoreWebView2Environment> env = Com<ICoreWebView2Environment>::share(environment);
  environment->CreateCoreWebView2Controller(
      shared->window,
      make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
          IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
          [weak, env](HRESULT result, ICoreWebView2Controller* controller) {
            auto owner = weak.lock();
            if (!owner || !owner->window) return S_OK;
            WindowState& state = *owner;
            if (SUCCEEDED(result) && controller) {
              state.controller = Com<ICoreWebView2Controller>::share(controller);
              result = controller->get_CoreWebView2(state.view.out());
            }
            if (FAILED(result) || !state.view) {
              runtime_failed(state.runtime, "a window's webview", FAILED(result) ? result : E_POINTER);
              return S_OK;
            }
            if (state.definition.transparent)
              if (auto second = state.controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2))
                second->put_DefaultBackgroundColor({0, 0, 0, 0});
            // Nothing dropped from outside reaches the pages: they take no files, and a dropped
            // link would navigate away from them.
            if (auto fourth = state.controller.query<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4))
              fourth->put_AllowExternalDrop(FALSE);
            apply_settings(state);
            watch(owner, env.get());
            fit_view(state);
            controller->put_IsVisible(TRUE);
            load_page(owner);
            return S_OK;
          })
          .get());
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

}  // namespace mirelon_dalnik::shell::webview2

namespace mirelon_dalnik::shell::webview2 {

void reattach_windows(const std::shared_ptr<Runtime>& runtime) {
  std::vector<std::shared_ptr<WindowState>> live;
  for (auto& weak : runtime->windows)
    if (auto window = weak.lock(); window && window->window) live.push_back(window);
  for (auto& window : live) {
    release_view(*window);
    when_environment_ready(runtime, [weak = std::weak_ptr<WindowState>(window)](ICoreWebView2Environment* environment) {
      if (auto owner = weak.lock()) attach(owner, environment);
    });
  }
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
