// One window of the GTK backend: a GtkWindow holding a WebKitWebView that shows a page served from
// the shell's own scheme, with the bridge's message handler and the page's start-up scripts.
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

#include "shell/gtk/gtk_internal.hpp"

namespace mirelon_dalnik::shell::gtk {
namespace {

constexpr const char* PAGE_SCHEME = "shell";
constexpr std::string_view PAGE_HOST = "localhost";
constexpr std::string_view PAGE_ORIGIN = "shell://localhost/";
constexpr const char* MESSAGE_HANDLER = "shell";
constexpr const char* WINDOW_KEY = "dalnik-window";
constexpr std::string_view WINDOW_GONE = "The window no longer exists.";
constexpr std::string_view HTML_SUFFIX = ".html";

// Runs before every other script of the page: the one way from the page to the native side. The
// handler and its method are taken now, so page code cannot redirect the messages later.
constexpr const char* POST_SCRIPT = R"js((function () {
  const handler = window.webkit.messageHandlers.shell;
  const post = handler.postMessage;
  const apply = Reflect.apply;
  Object.defineProperty(window, "__SHELL_POST__", {
    value: function (message) { apply(post, handler, [String(message)]); },
    writable: false,
    configurable: false,
    enumerable: false,
  });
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
  // The type as a header as well, so the page sees it; no other header is added.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebContext* web_context(Runtime& runtime) {
  if (runtime.web_context) return runtime.web_context;
  WebKitWebContext* context = webkit_web_context_new();
  // Local pages only: no cache worth keeping.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, PAGE_SCHEME, serve_page, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME);
  runtime.web_context = context;
  return context;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!state->window || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  state->host->on_page_message(message);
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

// Drops every tie between the widgets and the state; the widgets may live on a little longer.
void forget_widgets(WindowState& state) {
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

WebKitWebView* make_view(Runtime& runtime, WebKitUserContentManager* content, bool transparent) {
  WebKitSettings* settings = webkit_settings_new();
  // Pages without a charset of their own are UTF-8, not the Latin-1 default.
  webkit_settings_set_default_charset(settings, "utf-8");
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
  add_script(state->content, POST_SCRIPT);
  for (const auto& script : state->page.init_scripts) add_script(state->content, script);
  webkit_user_content_manager_register_script_message_handler(state->content, MESSAGE_HANDLER);
  g_signal_connect(state->content, "script-message-received::shell", G_CALLBACK(on_script_message), state.get());

  WebKitWebView* view = make_view(*runtime, state->content, d.transparent);
  state->view = view;
  g_object_set_data(G_OBJECT(view), WINDOW_KEY, state.get());
  runtime->views.push_back(view);
  // A fixed-size window would otherwise shrink to the view's natural height.
  if (!d.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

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
