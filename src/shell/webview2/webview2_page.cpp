// The webview inside a window of the WebView2 backend: the page served from the page table, the
// page's scripts, its bridge over web messages, the navigation policy and the webview's process
// failures.
// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <shlwapi.h>
// clang-format on

#include "shell/navigation.hpp"
#include "shell/webview2/bridge_transport.hpp"
#include "shell/webview2/webview2_internal.hpp"

namespace mirelon_dalnik::shell::webview2 {
namespace {

constexpr std::string_view HTML_SUFFIX = ".html";

// Injected scripts run in every frame under WebView2; ours belong to the top document only.
std::wstring top_frame_only(std::string_view script) {
  std::string wrapped = "if (window.top === window) {\n";
  wrapped += script;
  wrapped += "\n}\n";
  return wide(wrapped);
}

// Where a navigation may go is the host's decision, asked in the shell's form of the URL.
NavigationDecision decide(WindowState& state, const std::string& url, NavigationKind kind, bool main_frame) {
  const std::string shell_url = shell_form(url);
  return state.host->on_navigation({shell_url, kind, main_frame});
}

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

}  // namespace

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

std::string shell_form(std::string url) {
  if (url.starts_with(PAGE_ORIGIN)) return std::string(LOCAL_ORIGIN) + url.substr(PAGE_ORIGIN.size());
  return url;
}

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

}  // namespace mirelon_dalnik::shell::webview2
