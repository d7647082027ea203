// One window of the GTK backend: a GtkWindow holding a WebKitWebView that shows a page served from
// the shell's own scheme, with the bridge's message handler and the page's start-up scripts.
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "shell/gtk/gtk_internal.hpp"

namespace mirelon_dalnik::shell::gtk {
namespace {

constexpr const char* PAGE_SCHEME = "shell";
constexpr std::string_view PAGE_HOST = "localhost";
constexpr std::string_view PAGE_ORIGIN = LOCAL_ORIGIN;
constexpr const char* MESSAGE_HANDLER = "shell";
constexpr const char* WINDOW_KEY = "dalnik-window";
constexpr std::string_view WINDOW_GONE = "The window no longer exists.";
constexpr std::string_view HTML_SUFFIX = ".html";

constexpr const char* BRIDGE_WORLD = "dalnik-bridge";
constexpr std::string_view TOP_KEY = "top";
constexpr std::string_view URL_KEY = "url";
constexpr std::string_view MESSAGE_KEY = "message";

// Runs before every other script of the page, in the page's own world: the one way from the page
// to the native side. It hands the text to the bridge world of the same frame as a DOM event; the
// functions are taken now, so page code cannot redirect the messages later.
constexpr const char* POST_SCRIPT = R"js((function () {
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const target = document;
  const apply = Reflect.apply;
  Object.defineProperty(window, "__SHELL_POST__", {
    value: function (message) {
      apply(dispatch, target, [new Custom("dalnik-bridge-post", { detail: String(message) })]);
    },
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

// Runs in every frame, in a script world of its own that no page script can reach: the message
// handler exists only there, so whatever reaches the native side was sent through this script,
// which adds whether its frame is the top one and its document's URL, as its own world sees them.
// A refusal comes back to the sending frame as a DOM event.
constexpr const char* SENDER_SCRIPT = R"js((function () {
  const handler = window.webkit.messageHandlers.shell;
  const top = window === window.top;
  document.addEventListener("dalnik-bridge-post", (event) => {
    if (typeof event.detail !== "string") return;
    handler.postMessage({ top, url: location.href, message: event.detail }).catch((error) => {
      const detail = String(error && error.message !== undefined ? error.message : error);
      document.dispatchEvent(new CustomEvent("dalnik-bridge-refused", { detail }));
    });
  }, true);
})();
)js";

struct WindowState {
  std::shared_ptr<Runtime> runtime;
  WindowDefinition definition;
  WindowHost* host = nullptr;
  PageSource page;
  GtkWindow* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // own reference
  bool configured = false;
  int x = 0, y = 0, width = 0, height = 0;
  guint renewal = 0;  // a pending renewal of a transparent view's pixels
  guint late_renewal = 0;
  gint64 renewed_at = 0;
};

int floor_div(std::int32_t value, int divisor) {
  return static_cast<int>(std::floor(static_cast<double>(value) / divisor));
}

int logical_extent(double value) { return static_cast<int>(std::max(1L, std::lround(value))); }

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* state = view ? static_cast<WindowState*>(g_object_get_data(G_OBJECT(view), WINDOW_KEY)) : nullptr;
  std::optional<std::string> body;
  std::string path;
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr)) {
    const char* host = g_uri_get_host(uri);
    path = g_uri_get_path(uri);
    if (!path.starts_with('/')) path.insert(0, 1, '/');
    if (state && host && host == PAGE_HOST && state->page.load) body = state->page.load(path);
    g_uri_unref(uri);
  }
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  const char* type = path.ends_with(HTML_SUFFIX) ? "text/html" : "application/octet-stream";
  webkit_uri_scheme_response_set_content_type(response, type);
  // The type as a header as well, so the page sees it, and the page's content policy.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  if (state->page.content_policy)
    if (auto policy = state->page.content_policy(path))
      soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Two small local pages need little: the web and network processes are asked to give memory back
// early, well below what a browser would keep.
constexpr unsigned MEMORY_LIMIT_MB = 100;

WebKitMemoryPressureSettings* memory_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, MEMORY_LIMIT_MB);
  return settings;
}

// GDK's GL is switched off on purpose (prepare_gtk_environment), and WebKit says so at every start
// as if something had failed. Only that warning, for that cause, is left out; any other goes on.
constexpr std::string_view GL_SWITCHED_OFF_WARNING =
    "Disabled hardware acceleration because GTK failed to initialize GL: GL support disabled via GDK_DEBUG.";

// The program's one log writer (GLib allows one), set before the first view's settings, when
// WebKit first looks at GL; every other message is written as GLib would.
void leave_out_gl_switched_off_warning() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_writer_func(
        [](GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) -> GLogWriterOutput {
          for (gsize i = 0; i < count; ++i)
            if (std::strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0 && fields[i].value &&
                static_cast<const char*>(fields[i].value) == GL_SWITCHED_OFF_WARNING)
              return G_LOG_WRITER_HANDLED;
          return g_log_writer_default(level, fields, count, data);
        },
        nullptr, nullptr);
  });
}

WebKitWebContext* web_context(Runtime& runtime) {
  if (runtime.web_context) return runtime.web_context;
  WebKitMemoryPressureSettings* network_memory = memory_settings();
  webkit_website_data_manager_set_memory_pressure_settings(network_memory);
  webkit_memory_pressure_settings_free(network_memory);
  WebKitMemoryPressureSettings* web_memory = memory_settings();
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", web_memory, nullptr));
  webkit_memory_pressure_settings_free(web_memory);
  // Local pages only: no cache worth keeping.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, PAGE_SCHEME, serve_page, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME);
  // No download ever starts, whatever asked for it.
  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download) { webkit_download_cancel(download); }),
                   nullptr);
  runtime.web_context = context;
  return context;
}

std::optional<std::string> string_property(JSCValue* object, std::string_view name) {
  JSCValue* value = jsc_value_object_get_property(object, std::string(name).c_str());
  std::optional<std::string> text;
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  g_object_unref(value);
  return text;
}

bool bool_property(JSCValue* object, std::string_view name) {
  JSCValue* value = jsc_value_object_get_property(object, std::string(name).c_str());
  const bool result = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  g_object_unref(value);
  return result;
}

// A message from the bridge world of one of the page's frames. Only the top document's messages
// go on to the host; any other frame's call is refused, to that frame, with the access check's
// text.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  std::optional<std::string> message, url;
  if (jsc_value_is_object(value)) {
    message = string_property(value, MESSAGE_KEY);
    url = string_property(value, URL_KEY);
  }
  if (!state->window || !message || !url) {
    webkit_script_message_reply_return_error_message(reply, "not a message of the page bridge");
    return TRUE;
  }
  if (bool_property(value, TOP_KEY)) {
    JSCValue* nothing = jsc_value_new_undefined(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, nothing);
    g_object_unref(nothing);
    state->host->on_top_page_message(*message, *url);
    return TRUE;
  }
  webkit_script_message_reply_return_error_message(reply, frame_refusal(*message).c_str());
  return TRUE;
}

NavigationKind kind_of(WebKitNavigationAction* action, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return NavigationKind::NewWindow;
  return webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED
             ? NavigationKind::Link
             : NavigationKind::Other;
}

// Every navigation, new window and response of the view, mapped onto the shell's decision.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  NavigationRequest request;
  std::string url;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    url = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    request.main_frame = webkit_response_policy_decision_is_main_frame_main_resource(response);
    // A response the view cannot show would become a download.
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) request.kind = NavigationKind::Download;
  } else {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    request.kind = kind_of(action, type);
  }
  request.url = url;
  const NavigationDecision verdict = state->window ? state->host->on_navigation(request) : NavigationDecision::Refuse;
  if (verdict == NavigationDecision::Load)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A new document replaces the page: what the old one registered goes with it.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (event == WEBKIT_LOAD_COMMITTED && state->window) state->host->on_page_gone();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (state->window) state->host->on_page_gone();
}

// The window manager reads the offered actions from the Motif functions; GTK only sets them for
// "deletable", so they are set here once the X window exists. Listed one by one rather than as
// "all but": some window managers (openbox) ignore the inverted form.
void on_realize(GtkWidget* widget, gpointer data) {
  const auto& d = static_cast<WindowState*>(data)->definition;
  int functions = GDK_FUNC_MOVE;
  if (d.resizable) functions |= GDK_FUNC_RESIZE;
  if (d.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (d.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (d.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (!state->definition.closable) return TRUE;
  return state->host->on_close_requested() ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WindowState*>(data)->host->on_event(WindowEvent::Kind::Focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WindowState*>(data)->host->on_event(WindowEvent::Kind::Unfocused);
  return FALSE;
}

// The first configure gives the starting geometry; later ones report what changed.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  const bool first = !state->configured;
  const bool moved = event->x != state->x || event->y != state->y;
  const bool resized = event->width != state->width || event->height != state->height;
  state->configured = true;
  state->x = event->x;
  state->y = event->y;
  state->width = event->width;
  state->height = event->height;
  if (!first && moved) state->host->on_event(WindowEvent::Kind::Moved);
  if (!first && resized) state->host->on_event(WindowEvent::Kind::Resized);
  return FALSE;
}

// WebKitGTK 2.50 drawing without GL keeps a page's pixels in a store of its own and puts each
// changed area into it by painting it over the old pixels, where it means to replace them: in a
// transparent view whatever was there before shows through what replaces it, and translucent
// parts darken with every repaint. A size change makes a new store from a whole repaint. So once
// the native side has told a transparent page something (which may change what it shows), the
// view is given one more row at its top for a moment, which leaves its bottom-anchored content
// where it was; at most every RENEWAL_INTERVAL, however often the page is told things, and once
// more a little after it was last told something, for what its own timers change meanwhile.
constexpr gint64 RENEWAL_INTERVAL_US = 100'000;
constexpr guint LATE_RENEWAL_MS = 1000;

void renew_view(WindowState* state) {
  state->renewed_at = g_get_monotonic_time();
  GtkWidget* view = GTK_WIDGET(state->view);
  // A hidden view is not drawn; it is renewed when it is shown again.
  if (!view || !gtk_widget_get_mapped(view)) return;
  GtkAllocation allocation;
  gtk_widget_get_allocation(view, &allocation);
  GtkAllocation taller = allocation;
  taller.y -= 1;
  taller.height += 1;
  gtk_widget_size_allocate(view, &taller);
  gtk_widget_size_allocate(view, &allocation);
}

// A due renewal, from either of its two timeouts, which it forgets.
template <guint WindowState::*source>
gboolean on_renewal_due(gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  state->*source = 0;
  renew_view(state);
  return G_SOURCE_REMOVE;
}

void renew_soon(WindowState& state) {
  if (!state.view) return;
  if (state.late_renewal) g_source_remove(state.late_renewal);
  state.late_renewal = g_timeout_add(LATE_RENEWAL_MS, on_renewal_due<&WindowState::late_renewal>, &state);
  if (state.renewal) return;
  const gint64 wait = std::max<gint64>(0, state.renewed_at + RENEWAL_INTERVAL_US - g_get_monotonic_time());
  state.renewal = g_timeout_add(static_cast<guint>(wait / 1000), on_renewal_due<&WindowState::renewal>, &state);
}

// Drops every tie between the widgets and the state; the widgets may live on a little longer.
void forget_widgets(WindowState& state) {
  for (guint* source : {&state.renewal, &state.late_renewal})
    if (*source) {
      g_source_remove(*source);
      *source = 0;
    }
  if (state.view) {
    auto& views = state.runtime->views;
    views.erase(std::remove(views.begin(), views.end(), state.view), views.end());
    g_object_set_data(G_OBJECT(state.view), WINDOW_KEY, nullptr);
    state.view = nullptr;
  }
  state.window = nullptr;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  forget_widgets(*state);
  state->host->on_event(WindowEvent::Kind::Destroyed);
}

void teardown(WindowState& state) {
  if (state.content) {
    g_signal_handlers_disconnect_by_data(state.content, &state);
    g_object_unref(state.content);
    state.content = nullptr;
  }
  if (GtkWindow* window = state.window) {
    g_signal_handlers_disconnect_by_data(window, &state);
    forget_widgets(state);
    gtk_widget_destroy(GTK_WIDGET(window));
  }
}

int scale_of(GtkWindow* window) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window))); }

class GtkNativeWindow final : public NativeWindow {
 public:
  explicit GtkNativeWindow(std::unique_ptr<WindowState> state) : state_(std::move(state)) {}

  ~GtkNativeWindow() override { destroy_on_ui(std::move(state_), teardown); }

  Result show() override {
    if (!state_->window) return gone();
    // Never present here: presenting asks for the focus, which an unfocused window must not take.
    gtk_widget_show(GTK_WIDGET(state_->window));
    return {};
  }

  Result hide() override {
    if (!state_->window) return gone();
    gtk_widget_hide(GTK_WIDGET(state_->window));
    return {};
  }

  Result set_focus() override {
    GtkWindow* window = state_->window;
    if (!window) return gone();
    // A real server time: the window manager honours it where GDK_CURRENT_TIME may be refused.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (native && GDK_IS_X11_WINDOW(native)) time = gdk_x11_get_server_time(native);
    gtk_window_present_with_time(window, time);
    return {};
  }

  Result set_position(PhysicalPosition position) override {
    GtkWindow* window = state_->window;
    if (!window) return gone();
    const int scale = scale_of(window);
    gtk_window_move(window, floor_div(position.x, scale), floor_div(position.y, scale));
    return {};
  }

  std::expected<std::optional<Monitor>, std::string> current_monitor() override {
    GtkWindow* window = state_->window;
    if (!window) return std::unexpected(std::string(WINDOW_GONE));
    GtkWidget* widget = GTK_WIDGET(window);
    if (!gtk_widget_get_realized(widget)) gtk_widget_realize(widget);
    GdkWindow* native = gtk_widget_get_window(widget);
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(native), native);
    if (!monitor) return std::optional<Monitor>();
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return Monitor{{area.x * scale, area.y * scale},
                   {static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)},
                   static_cast<double>(scale)};
  }

  std::expected<PhysicalSize, std::string> outer_size() override {
    GtkWindow* window = state_->window;
    if (!window) return std::unexpected(std::string(WINDOW_GONE));
    const int scale = scale_of(window);
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (!native) {
      const auto& d = state_->definition;
      return PhysicalSize{static_cast<std::uint32_t>(logical_extent(d.width) * scale),
                          static_cast<std::uint32_t>(logical_extent(d.height) * scale)};
    }
    GdkRectangle frame;
    gdk_window_get_frame_extents(native, &frame);
    return PhysicalSize{static_cast<std::uint32_t>(frame.width * scale),
                        static_cast<std::uint32_t>(frame.height * scale)};
  }

  bool is_visible() override { return state_->window && gtk_widget_get_visible(GTK_WIDGET(state_->window)); }

  void evaluate_script(const std::string& script) override {
    if (!state_->view) return;
    webkit_web_view_evaluate_javascript(state_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    if (state_->definition.transparent && gtk_widget_get_mapped(GTK_WIDGET(state_->view))) renew_soon(*state_);
  }

  std::string current_url() override {
    const char* uri = state_->view ? webkit_web_view_get_uri(state_->view) : nullptr;
    return uri ? uri : "";
  }

 private:
  static Result gone() { return std::unexpected(std::string(WINDOW_GONE)); }
  std::unique_ptr<WindowState> state_;
};

void add_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void add_sender_script(WebKitUserContentManager* content) {
  WebKitUserScript* script =
      webkit_user_script_new_for_world(SENDER_SCRIPT, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

WebKitWebView* make_view(Runtime& runtime, WebKitUserContentManager* content, bool transparent) {
  leave_out_gl_switched_off_warning();
  WebKitSettings* settings = webkit_settings_new();
  // Pages without a charset of their own are UTF-8, not the Latin-1 default.
  webkit_settings_set_default_charset(settings, "utf-8");
  // Off: whatever two small local pages do not use. They play tones (Web Audio) and nothing
  // else; no page opens windows, keeps data, or is kept in the history cache.
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Each view keeps its own content manager (scripts and message handler); a related view shares
  // the first live view's web process.
  GObject* view = runtime.views.empty()
                      ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(runtime),
                                              "user-content-manager", content, "settings", settings, nullptr))
                      : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", runtime.views.front(),
                                              "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  if (transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  }
  return WEBKIT_WEB_VIEW(view);
}

}  // namespace

std::expected<std::unique_ptr<NativeWindow>, std::string> create_gtk_window(const std::shared_ptr<Runtime>& runtime,
                                                                            const WindowDefinition& definition,
                                                                            const Image& icon, PageSource page,
                                                                            WindowHost& host) {
  auto state = std::make_unique<WindowState>();
  state->runtime = runtime;
  state->definition = definition;
  state->host = &host;
  state->page = std::move(page);
  const auto& d = state->definition;
  const int width = logical_extent(d.width);
  const int height = logical_extent(d.height);

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  state->window = window;
  gtk_window_set_title(window, d.title ? d.title->c_str() : std::string(DEFAULT_WINDOW_TITLE).c_str());
  gtk_window_set_default_size(window, width, height);
  gtk_window_set_resizable(window, d.resizable);
  if (d.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // Without decorations GTK 3 draws no frame and so no shadow; with them the frame is the window
  // manager's, whose shadow GTK cannot switch off.
  gtk_window_set_decorated(window, d.decorations);
  gtk_window_set_deletable(window, d.closable);
  gtk_window_set_keep_above(window, d.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, d.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, d.skip_taskbar);
  gtk_window_set_accept_focus(window, d.focus && d.focusable);
  gtk_window_set_focus_on_map(window, d.focus);
  if (GdkPixbuf* pixbuf = pixbuf_from_image(icon)) {
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
  if (d.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
      gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  state->content = webkit_user_content_manager_new();
  add_sender_script(state->content);
  add_script(state->content, POST_SCRIPT);
  for (const auto& script : state->page.init_scripts) add_script(state->content, script);
  webkit_user_content_manager_register_script_message_handler_with_reply(state->content, MESSAGE_HANDLER, BRIDGE_WORLD);
  g_signal_connect(state->content, "script-message-with-reply-received::shell", G_CALLBACK(on_script_message),
                   state.get());

  WebKitWebView* view = make_view(*runtime, state->content, d.transparent);
  state->view = view;
  g_object_set_data(G_OBJECT(view), WINDOW_KEY, state.get());
  runtime->views.push_back(view);
  // A fixed-size window would otherwise shrink to the view's natural height.
  if (!d.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  // The window never leaves its page: every navigation passes the shell's decision, nothing can
  // be dropped onto the view, and the web context menu (open link, back, download...) is not
  // offered.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state.get());
  // What the page was told while hidden was put into the store unseen.
  if (d.transparent)
    g_signal_connect_after(view, "map",
                           G_CALLBACK(+[](GtkWidget*, gpointer data) { renew_soon(*static_cast<WindowState*>(data)); }),
                           state.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), state.get());
  g_signal_connect(
      view, "context-menu",
      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*) -> gboolean { return TRUE; }),
      nullptr);
  gtk_drag_dest_unset(GTK_WIDGET(view));

  g_signal_connect_after(widget, "realize", G_CALLBACK(on_realize), state.get());
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), state.get());
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), state.get());
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), state.get());
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), state.get());
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), state.get());

  // Realised at once, hidden or not: the window exists for the window system and its geometry
  // can be read before it is first shown.
  gtk_widget_realize(widget);
  std::string url(PAGE_ORIGIN);
  url += std::string_view(state->page.url_path).substr(state->page.url_path.starts_with('/') ? 1 : 0);
  webkit_web_view_load_uri(view, url.c_str());
  if (d.visible) {
    if (d.focus)
      gtk_window_present(window);
    else
      gtk_widget_show(widget);
  }
  return std::make_unique<GtkNativeWindow>(std::move(state));
}

}  // namespace mirelon_dalnik::shell::gtk
