// The GTK backend against a real X server, window manager and WebKit (run inside session.py).
#include "shell/gtk/gtk_backend.hpp"

#include <arpa/inet.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>

#include "backend_loop_contract.hpp"
#include "config/permissions.hpp"
#include "recording_host.hpp"
#include "window_table.hpp"

namespace mirelon_dalnik::shell {
namespace {

// Upper bound on each wait in spin_until: 30,000,000 µs, which is 30 s on the monotonic clock. A
// condition that never holds then fails its test instead of hanging it.
constexpr gint64 WAIT_MICROSECONDS = 30'000'000;

// As the program does at start-up, while the process has one thread.
const std::vector<std::string> own_environment = prepare_gtk_environment();

// Built once, on the first call, from the manifest's table. The C++ function-local static makes
// that single initialisation thread-safe, and every RecordingHost in the process shares the
// result.
const PermissionTable& permissions() {
  static const PermissionTable table = config::permission_table(config::manifest_table());
  return table;
}

// The recording host, deciding navigations as the shell does for a window labelled "main".
struct RecordingHost : test::RecordingHost {
  // Every navigation the view asked about, paired with the decision returned for it, in the order
  // they arrived.
  std::vector<std::pair<std::string, NavigationDecision>> navigations;
  // Only the URLs decided OpenExternally, that is, the ones the shell would hand to the browser.
  // Tests compare both its size and its contents.
  std::vector<std::string> opened;
  NavigationDecision on_navigation(const NavigationRequest& request) override {
    auto decision = decide_navigation(permissions(), "main", "shell://localhost/", request);
    navigations.emplace_back(std::string(request.url), decision);
    if (decision == NavigationDecision::OpenExternally) opened.emplace_back(request.url);
    return decision;
  }
};

// Opaque red square used as the window icon. For side 32 the buffer holds 32*32*4 = 4096 bytes;
// the loop sets byte 0 (red) and byte 3 (alpha) of each pixel to 255 and leaves green and blue at
// 0. std::size_t{side} widens before multiplying, so the product is not formed in 32 bits.
Image square(std::uint32_t side) {
  Image image{side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 4, 0)};
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) image.rgba[i] = image.rgba[i + 3] = 255;
  return image;
}

// The program's windows under a title of the test's own, showing the page page() makes.
WindowDefinition titled(WindowDefinition definition, std::string title) {
  definition.url = "index.html";
  // Tests find the native GtkWindow by this title through toplevel(). Each test therefore uses a
  // title that no other open window has.
  definition.title = std::move(title);
  return definition;
}
WindowDefinition hud_like(std::string title) { return titled(test::hud_definition(), std::move(title)); }
WindowDefinition main_like(std::string title) { return titled(test::main_definition(), std::move(title)); }

// The loader answers only the key "/index.html": keys carry a leading slash while url_path does
// not. Any other key yields nullopt, which the bridge test observes as the rejected fetch of
// /missing.html.
PageSource page(std::string html, std::vector<std::string> scripts = {}) {
  PageSource source;
  source.url_path = "index.html";
  source.load = [html = std::move(html)](const std::string& key) -> std::optional<std::string> {
    if (key == "/index.html") return html;
    return std::nullopt;
  };
  // Run before the page's own scripts, in vector order. The first test checks this as window.order
  // == ["first","second"].
  source.init_scripts = std::move(scripts);
  return source;
}

// Linear search over all toplevels. When several share a title the last one listed wins, and
// nullptr means none is open, which tests use to wait for a window to be destroyed.
GtkWindow* toplevel(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next)
    if (const char* t = gtk_window_get_title(GTK_WINDOW(l->data)); t && title == t) found = GTK_WINDOW(l->data);
  // The caller owns the list nodes but not the windows, which are not referenced for it. So only
  // the list is freed.
  g_list_free(all);
  return found;
}

// Frame extents include the window manager's decoration and are in root coordinates. A window that
// has no GdkWindow yet yields the all-zero rectangle.
GdkRectangle frame_of(GtkWindow* window) {
  GdkRectangle frame{};
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_get_frame_extents(native, &frame);
  return frame;
}

// The actions the window manager offers for a window it manages.
std::set<std::string> allowed_actions(GtkWindow* window) {
  std::set<std::string> names;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  // GDK_NONE accepts any property type. The call fails while the window manager has not yet set
  // the property; the set then stays empty, and callers keep polling until it is not.
  if (native && gdk_property_get(native, gdk_atom_intern_static_string("_NET_WM_ALLOWED_ACTIONS"), GDK_NONE, 0, 4096,
                                 FALSE, &type, &format, &length, &data)) {
    // The property arrives as GdkAtom entries. length is in bytes, so the entry count is length /
    // sizeof(GdkAtom).
    auto* atoms = reinterpret_cast<GdkAtom*>(data);
    for (std::size_t i = 0; i < length / sizeof(GdkAtom); ++i) {
      // gdk_atom_name returns a new string, which is freed once std::set has copied it.
      gchar* name = gdk_atom_name(atoms[i]);
      names.insert(name);
      g_free(name);
    }
    g_free(data);
  }
  return names;
}

// Introspection data with one method, taking the item's service name, and one read-only boolean.
// Only interfaces[0] of it is ever registered.
constexpr const char* WATCHER_XML = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 </interface>
</node>)xml";

// Synchronous call to the bus daemon itself, with a 5000 ms timeout. Errors are dropped, so a
// failed call returns nullptr.
GVariant* bus_call_sync(GDBusConnection* bus, const char* method, GVariant* parameters) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// A desktop's StatusNotifierWatcher on the private session bus, on a connection of its own.
class FakeWatcher {
 public:
  FakeWatcher() {
    // Opens a separate connection to the session bus address rather than the process's shared one.
    // The watcher's unique name then differs from the backend's, and calls to the tray item really
    // travel over the bus.
    bus_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    info_ = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    // One vtable serves all instances. Per-instance state arrives as the user-data pointer, which
    // is `this`.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
          const char* service = nullptr;
          // "(&s)" borrows the string from parameters, so it is copied into registered before the
          // invocation is answered.
          g_variant_get(parameters, "(&s)", &service);
          static_cast<FakeWatcher*>(self)->registered.emplace_back(service);
          // sender is the caller's unique bus name, stored at the same index as the service it
          // registered.
          static_cast<FakeWatcher*>(self)->senders.emplace_back(sender);
          // A null value sends an empty reply, which matches the method having no out arguments.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GError**, gpointer) {
          return g_variant_new_boolean(TRUE);
        },
        nullptr,
        {}};
    // The object is registered before the name is requested. An item reacting to the name's
    // appearance then already finds the method at /StatusNotifierWatcher.
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    g_variant_unref(bus_call_sync(bus_, "RequestName", g_variant_new("(su)", NAME, 4u)));  // do not queue
  }
  // Undoes the constructor: the name is released first, then the object, then the connection.
  // info_ goes last because the registration used info_->interfaces[0].
  ~FakeWatcher() {
    g_variant_unref(bus_call_sync(bus_, "ReleaseName", g_variant_new("(s)", NAME)));
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
  }
  GDBusConnection* bus() const { return bus_; }
  // Synchronous NameHasOwner on the watcher's own connection. The tray test polls it to see the
  // item's service name vanish after remove().
  bool has_owner(const std::string& name) {
    GVariant* reply = bus_call_sync(bus_, "NameHasOwner", g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  // The well-known name the constructor requests and the destructor releases.
  static constexpr const char* NAME = "org.kde.StatusNotifierWatcher";
  // Appended by the method handler in call order: registered[i] is the service argument and
  // senders[i] is the unique name of whoever sent it.
  std::vector<std::string> registered, senders;

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
};

// Copies the bytes of an "ay" value. The element size is 1, so size comes back as a byte count;
// the variant stays owned by the caller.
std::vector<std::uint8_t> bytes_of(GVariant* array) {
  gsize size = 0;
  auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(array, &size, 1));
  return {data, data + size};
}

class GtkBackendTest : public ::testing::Test {
 protected:
  // Runs the loop until `done` holds (checked every 10 ms); false when it never did.
  bool spin_until(std::function<bool()> done) {
    // Lives on spin_until's stack and reaches the timeout as a raw pointer. The callback quits the
    // loop in the same call that removes its own source.
    struct Poll {
      Backend* backend;
      std::function<bool()> done;
      gint64 deadline;
      bool met = false;
    } poll{backend.get(), std::move(done), g_get_monotonic_time() + WAIT_MICROSECONDS};
    g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
          auto& p = *static_cast<Poll*>(data);
          // done is evaluated before the deadline test, so a condition that first holds on the
          // final tick still counts as met.
          p.met = p.done();
          // Re-polled every 10 ms. Either outcome quits the loop, and met records which one it
          // was.
          if (!p.met && g_get_monotonic_time() < p.deadline) return G_SOURCE_CONTINUE;
          p.backend->quit(0);
          return G_SOURCE_REMOVE;
        },
        &poll);
    // Blocks in the backend's loop with an empty start job until the poll calls quit(0).
    backend->run([] {});
    return poll.met;
  }

  // Runs the loop until every job posted so far has run.
  void settle() {
    bool done = false;
    // Relies on post() running jobs in the order they were posted. Once this job has set the flag,
    // every job posted before it has run.
    backend->post([&] { done = true; });
    // A failed ASSERT here returns only from settle(), not from the calling test, which carries
    // on.
    ASSERT_TRUE(spin_until([&] { return done; }));
  }

  // A method call to a peer that may live in this process: the loop runs while the answer comes.
  GVariant* call(GDBusConnection* bus, const std::string& destination, const char* path, const char* interface,
                 const char* method, GVariant* parameters) {
    struct Reply {
      GVariant* value = nullptr;
      bool done = false;
    } reply;
    // Asynchronous because the peer may be the backend in this same process, which answers only
    // while its loop runs. A synchronous call would block that very loop.
    g_dbus_connection_call(
        bus, destination.c_str(), path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto& r = *static_cast<Reply*>(data);
          // The error is dropped. A failed call leaves value at nullptr, which the check below
          // reports together with the method name.
          r.value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          r.done = true;
        },
        &reply);
    EXPECT_TRUE(spin_until([&] { return reply.done; }));
    EXPECT_NE(reply.value, nullptr) << method;
    // The caller owns the reply and must unref it, as the tray test does.
    return reply.value;
  }

  // Opens with a plain paragraph and a 32-pixel icon by default. A failed create_window is
  // reported with the backend's error text and returns nullptr.
  std::unique_ptr<NativeWindow> open(const WindowDefinition& definition, RecordingHost& host,
                                     PageSource source = page("<p>page</p>")) {
    auto window = backend->create_window(definition, square(32), std::move(source), host);
    EXPECT_TRUE(window.has_value()) << window.error();
    return window ? std::move(*window) : nullptr;
  }

  // Each test gets a fresh backend, made when the fixture is constructed.
  std::unique_ptr<Backend> backend = make_gtk_backend();
};

// The UI loop's contract, with a nested loop as a GTK dialog runs it.
struct GtkLoop {
  // Each contract case builds its own GTK backend.
  static std::unique_ptr<Backend> make_backend() { return make_gtk_backend(); }
  static void run_nested_loop() {
    // Stands in for a dialog's nested loop: 50 non-blocking iterations of the default context.
    // Each dispatches only what is already pending, so the loop returns without waiting.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  }
};

// Runs every case of the shared BackendLoopContract suite with GtkLoop, under the prefix Gtk.
INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, BackendLoopContract, GtkLoop);

TEST_F(GtkBackendTest, PageGetsItsScriptsInOrderAndTalksBothWays) {
  // The page reports everything in one message. It covers init-script order, title, whether
  // assigning null replaced __SHELL_POST__, and the responses to fetching itself and a missing
  // page. It also reports whether the native message handler is visible from the page's own world.
  const std::string html = R"(<!doctype html><title>Ünï</title><script>
    const summary = { order: window.order, title: document.title };
    window.__SHELL_POST__ = null;
    summary.kept = typeof window.__SHELL_POST__ === "function";
    Promise.all([
      fetch("/index.html").then(r => ({ status: r.status, type: r.headers.get("content-type"),
                                       csp: r.headers.get("content-security-policy") })),
      fetch("/missing.html").then(r => "status " + r.status, () => "failed"),
    ]).then(([self, missing]) => {
      summary.self = self;
      summary.missing = missing;
      summary.handler = typeof (window.webkit && window.webkit.messageHandlers.shell);
      __SHELL_POST__(JSON.stringify(summary));
    });
  </script>)";
  RecordingHost host;
  auto window =
      open(main_like("bridge"), host, page(html, {"window.order = ['first'];", "window.order.push('second');"}));
  // Waits for the summary, which is posted only after both fetches have settled.
  ASSERT_TRUE(spin_until([&] { return !host.messages.empty(); }));
  auto summary = nlohmann::json::parse(host.messages.at(0));
  EXPECT_EQ(summary["order"], nlohmann::json::parse(R"(["first","second"])"));
  EXPECT_EQ(summary["title"], "Ünï");
  // true means the page's assignment did not take, so __SHELL_POST__ is still a function.
  EXPECT_EQ(summary["kept"], true);
  EXPECT_EQ(summary["self"]["status"], 200);
  EXPECT_EQ(summary["self"]["type"], "text/html");
  // No content-security-policy header, because page() never sets content_policy.
  EXPECT_TRUE(summary["self"]["csp"].is_null());
  // The message handler lives in the bridge's own world, out of the page's reach.
  EXPECT_EQ(summary["handler"], "undefined");
  // "failed" rather than "status 404": a key the loader does not know makes the fetch reject
  // outright.
  EXPECT_EQ(summary["missing"], "failed");
  EXPECT_EQ(window->current_url(), "shell://localhost/index.html");

  // Runs in the page, so its post arrives like the page's own, as the second entry of
  // host.messages.
  window->evaluate_script("__SHELL_POST__('from native ' + location.href)");
  ASSERT_TRUE(spin_until([&] { return host.messages.size() == 2; }));
  EXPECT_EQ(host.messages[1], "from native shell://localhost/index.html");
}

// A loopback HTTP server that answers every request with a small page and records the paths.
class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, after listener_ and port_ are set, because serve() reads listener_.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  // Tests put these URLs into pages and links. They then expect no request to arrive, since links
  // handed to the browser are recorded in host.opened, not fetched.
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<std::string> paths() {
    // Returns a copy under the lock, because the server thread appends concurrently.
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  void serve() {
    for (;;) {
      // Handles one connection at a time. accept fails once the listener is shut down, which ends
      // the thread.
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      // WebKit may open a connection ahead of a request that never comes (a hovered link).
      timeval wait{0, 300'000};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char buffer[4096];
      // One recv of at most 4096 bytes. A timeout or an early close gives got <= 0 and an empty
      // request; that records no path but still gets the reply.
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      std::string request(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
      // The path is the text between the first two spaces of the request line. For "GET /link
      // HTTP/1.1", first = 3 and second = 9, giving substr(4, 5) = "/link".
      auto first = request.find(' ');
      auto second = request.find(' ', first + 1);
      if (first != std::string::npos && second != std::string::npos) {
        std::lock_guard lock(mutex_);
        paths_.push_back(request.substr(first + 1, second - first - 1));
      }
      // HTTP/1.0 with Connection: close, so the client takes the end of the stream as the end of
      // the body. MSG_NOSIGNAL makes a peer that already closed produce an error instead of a
      // SIGPIPE.
      const std::string reply =
          "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
          "<script>window.webkit && 0</script><p>remote page</p>";
      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
  // -1 until the constructor creates the socket.
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards paths_ between the serve thread and the test thread.
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

// Pages by key, for a window whose page has frames or links to other own pages.
PageSource pages(std::map<std::string, std::string> by_key, std::optional<std::string> policy = std::nullopt) {
  PageSource source;
  source.url_path = "index.html";
  // The closure owns its own copy of the map; a key not in it yields nullopt.
  source.load = [by_key = std::move(by_key)](const std::string& key) -> std::optional<std::string> {
    if (auto it = by_key.find(key); it != by_key.end()) return it->second;
    return std::nullopt;
  };
  // The key is ignored: every page gets the same policy, and nullopt means no policy at all.
  source.content_policy = [policy](const std::string&) { return policy; };
  return source;
}

WebKitWebView* view_of(const std::string& title) {
  GtkWindow* window = toplevel(title);
  // The web view is taken as the window's single child; nullptr when no window has that title.
  return window ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))) : nullptr;
}

// A real click at a point of the view, through the X server.
void click(WebKitWebView* view, int x, int y, int button) {
  int left = 0, top = 0;
  // The view's origin in root coordinates, so x and y are measured from the view's top-left
  // corner.
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &left, &top);
  // For example, a view at (740, 220) and the point (100, 100) give "xdotool mousemove 840 320
  // click 1". X numbers the left button 1 and the right button 3.
  const std::string command = "xdotool mousemove " + std::to_string(left + x) + " " + std::to_string(top + y) +
                              " click " + std::to_string(button);
  gint status = -1;
  // Fails when the command cannot be spawned or exits non-zero. The spawn blocks the loop, so the
  // click's events are handled at the next spin.
  EXPECT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr) && status == 0) << command;
}

// Looks for any mapped popup-type toplevel, which is how a context menu would appear. Popups that
// exist but are not mapped do not count.
bool has_popup() {
  GList* all = gtk_window_list_toplevels();
  bool found = false;
  for (GList* l = all; l; l = l->next)
    if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP &&
        gtk_widget_get_mapped(GTK_WIDGET(l->data)))
      found = true;
  g_list_free(all);
  return found;
}

TEST_F(GtkBackendTest, TheWindowNeverLeavesItsOwnPages) {
  // Any request that reaches this server shows that a navigation or a load escaped the view.
  LoopbackServer server;
  const std::string html = R"(<!doctype html><body style="margin:0">
    <a id="away" href=")" + server.url("/link") +
                           R"(" style="display:block;width:400px;height:200px">away</a>
    <a id="blank" href=")" +
                           server.url("/blank") + R"(" target="_blank" style="display:block;height:200px">new</a>
    <script>
      document.addEventListener("DOMContentLoaded", () => __SHELL_POST__("loaded " + location.pathname));
    </script>)";
  RecordingHost host;
  // Two own pages with the same html, so the test can navigate between own pages and back.
  auto window = open(main_like("navigating"), host, pages({{"/index.html", html}, {"/other.html", html}}));
  // The first message is "loaded /index.html", which shows the page is up.
  ASSERT_TRUE(spin_until([&] { return host.messages.size() == 1; }));
  WebKitWebView* view = view_of("navigating");
  ASSERT_NE(view, nullptr);
  // Clicks need the view on screen. settle() then lets the jobs queued by mapping run first.
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)); }));
  settle();

  // A followed link to an address the opener allows goes to the browser; so does one asking for a
  // new window. Neither loads here.
  click(view, 100, 100, 1);
  // With margin 0, the #away link fills x 0..400, y 0..200, so (100, 100) hits it. #blank takes
  // the next 200 pixels, so (100, 300) hits it.
  ASSERT_TRUE(spin_until([&] { return host.opened.size() == 1; }));
  click(view, 100, 300, 1);
  ASSERT_TRUE(spin_until([&] { return host.opened.size() == 2; }));
  EXPECT_EQ(host.opened, (std::vector<std::string>{server.url("/link"), server.url("/blank")}));

  // Script, history and a URL the view is told to load (as a drop does) go nowhere.
  window->evaluate_script("location.href = '" + server.url("/script") + "'");
  // Loads straight into the view, bypassing the page, as a drop would.
  webkit_web_view_load_uri(view, server.url("/dropped").c_str());
  // An own page, so it loads. The two escapes tried just before did not replace the page: the next
  // message is "loaded /other.html".
  window->evaluate_script("location.href = 'shell://localhost/other.html'");
  ASSERT_TRUE(spin_until([&] { return host.messages.size() == 2; }));
  EXPECT_EQ(host.messages[1], "loaded /other.html");
  // Going back lands on index.html, not on any of the refused addresses.
  window->evaluate_script("history.back()");
  ASSERT_TRUE(spin_until([&] { return host.messages.size() == 3; }));
  EXPECT_EQ(host.messages[2], "loaded /index.html");
  EXPECT_EQ(window->current_url(), "shell://localhost/index.html");
  // The streamed front() is evaluated only when the expectation fails, which happens only when the
  // list is non-empty. It names the first path that escaped.
  EXPECT_TRUE(server.paths().empty()) << server.paths().front();

  // Nothing can be dropped onto the view, and a right click offers no menu.
  EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(view)), nullptr);
  click(view, 100, 100, 3);
  settle();
  // Extra non-blocking iterations give a menu that would open the chance to get mapped before the
  // check.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(has_popup());
  // The right click did not open anything externally either: the count is still 2.
  EXPECT_EQ(host.opened.size(), 2u);
}

TEST_F(GtkBackendTest, OnlyTheTopDocumentReachesTheHostAndOtherFramesAreRefused) {
  LoopbackServer server;
  // The frame posts a call through the bridge world as the top page would, and passes on the
  // answer it gets.
  const std::string frame = R"(<script>
    document.addEventListener("dalnik-bridge-refused", (e) => parent.postMessage("frame got: " + e.detail, "*"));
    document.dispatchEvent(new CustomEvent("dalnik-bridge-post",
        { detail: JSON.stringify({ id: 1, cmd: "set_prefs", args: { prefs: {} } }) }));
  </script>)";
  // Holds one own frame and one remote frame. The top page posts "top" and then forwards every
  // message it receives to the host.
  const std::string html = R"(<!doctype html>
    <iframe src="/frame.html"></iframe><iframe src=")" +
                           server.url("/remote-frame") + R"("></iframe>
    <script>
      addEventListener("message", (e) => __SHELL_POST__(String(e.data)));
      __SHELL_POST__("top");
    </script>)";
  RecordingHost host;
  auto window = open(main_like("framed"), host, pages({{"/index.html", html}, {"/frame.html", frame}}));
  // The frame's call is refused by the ACL and the refusal event reaches the frame, which relays
  // it to the top page. So the frame's text reaches the host only through the top document's post.
  ASSERT_TRUE(spin_until([&] { return host.messages.size() == 2; }));
  EXPECT_EQ(host.messages, (std::vector<std::string>{"top", "frame got: Command set_prefs not allowed by ACL"}));
  // Both messages are attributed to the top document's URL; nothing arrives with a frame as
  // sender.
  EXPECT_EQ(host.sender_urls, (std::vector<std::string>(2, "shell://localhost/index.html")));
  settle();
  // The remote iframe's address was never even fetched.
  EXPECT_TRUE(server.paths().empty()) << server.paths().front();
}

// The content-security source of an inline script: 'sha256-' and the base64 of its digest.
std::string script_hash(const std::string& script) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  // Hashes the script text exactly as it stands between its tags. Any changed character gives a
  // different source, so `allowed` is inserted verbatim into the page.
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()), static_cast<gssize>(script.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  // SHA-256 gives 32 bytes; length goes in as the buffer size and comes back as the digest length.
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  // 32 bytes encode to 44 base64 characters, ending in one '=', in a newly allocated string.
  gchar* text = g_base64_encode(digest, length);
  std::string source = "'sha256-" + std::string(text) + "'";
  g_free(text);
  return source;
}

TEST_F(GtkBackendTest, ThePagesContentPolicyAllowsNoFramesAndNoForeignScripts) {
  LoopbackServer server;
  // The only script the policy lists by hash. If the frame ran, this listener would add "frame
  // ran" to the messages.
  const std::string allowed = R"(addEventListener("message", (e) => __SHELL_POST__("frame " + e.data));
      __SHELL_POST__("allowed script");)";
  const std::string html =
      "<!doctype html><iframe src=\"/frame.html\"></iframe>"
      "<script src=\"" +
      server.url("/script.js") +
      "\"></script>"
      "<script>__SHELL_POST__('unlisted script')</script>"
      "<script>" +
      allowed + "</script>";
  RecordingHost host;
  // Nothing is allowed by default, scripts only by hash, and no frames. So the remote script, the
  // unlisted inline script and the frame must all stay silent.
  auto window = open(main_like("policed"), host,
                     pages({{"/index.html", html}, {"/frame.html", "<script>parent.postMessage('ran', '*')</script>"}},
                           "default-src 'none'; script-src " + script_hash(allowed) + "; frame-src 'none'"));
  ASSERT_TRUE(spin_until([&] { return !host.messages.empty(); }));
  // The shell's own scripts and its calls into the page are not the page's, and still run.
  window->evaluate_script("setTimeout(() => __SHELL_POST__('later'), 500)");
  ASSERT_TRUE(spin_until([&] { return host.messages.size() == 2; }));
  EXPECT_EQ(host.messages, (std::vector<std::string>{"allowed script", "later"}));
  // The remote script.js was never requested.
  EXPECT_TRUE(server.paths().empty()) << server.paths().front();
}

TEST_F(GtkBackendTest, EveryNewDocumentTellsTheHostTheOldPageIsGone) {
  RecordingHost host;
  auto window = open(main_like("reloading"), host, page("<script>__SHELL_POST__('loaded')</script>"));
  ASSERT_TRUE(spin_until([&] { return host.messages.size() == 1; }));
  // pages_gone counts the notices that a previous document is gone.
  const int at_load = host.pages_gone;
  EXPECT_EQ(at_load, 1);  // the first document replaces the empty view
  // A reload creates a new document, which gives one more notice, making 2.
  window->evaluate_script("location.reload()");
  ASSERT_TRUE(spin_until([&] { return host.messages.size() == 2; }));
  EXPECT_EQ(host.pages_gone, 2);
}

// The web processes this program runs now, by their process name.
std::set<int> web_processes() {
  std::set<int> found;
  // Reads the children of every thread, because /proc/<tid>/children lists only the children
  // forked by that thread.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (int pid; children >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      // The kernel cuts comm to 15 characters, which is why the name is shortened.
      if (std::getline(comm, name) && name == "WebKitWebProces") found.insert(pid);
    }
  }
  return found;
}

TEST_F(GtkBackendTest, WindowsShareOneWebProcess) {
  const auto before = web_processes();  // earlier cases' processes may still be ending
  RecordingHost first_host, second_host;
  const std::string html = "<script>__SHELL_POST__(location.pathname)</script>";
  auto first = open(main_like("first"), first_host, page(html));
  auto second = open(hud_like("second"), second_host, page(html));
  ASSERT_TRUE(spin_until([&] { return !first_host.messages.empty() && !second_host.messages.empty(); }));
  EXPECT_EQ(first_host.messages, std::vector<std::string>{"/index.html"});
  EXPECT_EQ(second_host.messages, std::vector<std::string>{"/index.html"});
  std::set<int> started;
  // set_difference needs sorted ranges, which std::set provides. The result holds the web
  // processes started since `before`, and both windows must share exactly one of them.
  std::ranges::set_difference(web_processes(), before, std::inserter(started, started.end()));
  EXPECT_EQ(started.size(), 1u);
}

// The pages' frames reach GTK in shared memory and GDK asks nothing of GLX, so showing a page
// maps no GL driver into this process (with Mesa's, all of LLVM).
TEST_F(GtkBackendTest, ShowingAPageLoadsNoGlDriverIntoThisProcess) {
  // The start-up preparation, run during static initialisation, reports exactly these three names,
  // in this order.
  EXPECT_EQ(own_environment,
            (std::vector<std::string>{"GDK_GL", "WEBKIT_DMABUF_RENDERER_FORCE_SHM", "WEBKIT_WEB_RENDER_DEVICE_FILE"}));
  RecordingHost host;
  auto window = open(main_like("no driver"), host,
                     page("<p>page</p><script>requestAnimationFrame(() => requestAnimationFrame("
                          "() => __SHELL_POST__('drawn')))</script>"));
  // Shown, so that frames really are produced and displayed.
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(spin_until([&] { return !host.messages.empty(); }));
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> drivers;
  // Scans this process's mapped files for DRI drivers and LLVM. substr from the first '/' keeps
  // just the path, and *begin() is streamed only when the set is non-empty.
  for (std::string line; std::getline(maps, line);)
    if (line.contains("_dri.so") || line.contains("libLLVM")) drivers.insert(line.substr(line.find('/')));
  EXPECT_TRUE(drivers.empty()) << *drivers.begin();
}

TEST_F(GtkBackendTest, HiddenFixedWindowKeepsItsSizeAndMovesInPhysicalPixels) {
  RecordingHost host;
  auto hud = open(hud_like("hud window"), host);
  EXPECT_FALSE(hud->is_visible());
  EXPECT_EQ(hud->outer_size(), (PhysicalSize{360, 64}));
  auto monitor = hud->current_monitor();
  // Both layers, the query result and the monitor inside it, must hold a value.
  ASSERT_TRUE(monitor && *monitor);
  EXPECT_EQ((*monitor)->position, (PhysicalPosition{0, 0}));
  EXPECT_EQ((*monitor)->size, (PhysicalSize{1920, 1080}));
  EXPECT_EQ((*monitor)->scale_factor, 1.0);

  // Set while hidden, in physical pixels. At scale factor 1.0 these equal GDK coordinates, so the
  // frame must land exactly at (780, 968).
  ASSERT_TRUE(hud->set_position({780, 968}));
  ASSERT_TRUE(hud->show());
  GtkWindow* native = toplevel("hud window");
  // Waits for both mapping and placement, because a window can be mapped before the window manager
  // has moved it.
  ASSERT_TRUE(spin_until([&] {
    auto f = frame_of(native);
    return gtk_widget_get_mapped(GTK_WIDGET(native)) && f.x == 780 && f.y == 968;
  }));
  EXPECT_TRUE(hud->is_visible());
  auto frame = frame_of(native);
  // The frame equals the 360x64 outer size, so no decoration was added.
  EXPECT_EQ(frame.width, 360);
  EXPECT_EQ(frame.height, 64);
  EXPECT_EQ(hud->outer_size(), (PhysicalSize{360, 64}));
  // The RGBA visual lets the window's transparent pixels show what lies beneath, as the next test
  // checks.
  EXPECT_TRUE(gdk_window_get_visual(gtk_widget_get_window(GTK_WIDGET(native))) ==
              gdk_screen_get_rgba_visual(gdk_screen_get_default()));

  ASSERT_TRUE(hud->hide());
  // Hiding unmaps asynchronously, hence the wait.
  EXPECT_TRUE(spin_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(native)); }));
  EXPECT_FALSE(hud->is_visible());
}

struct Rgb {
  int red, green, blue;
  bool operator==(const Rgb&) const = default;
};

// What the screen shows at a point, after compositing.
Rgb screen_pixel(int x, int y) {
  // Grabs one pixel of the root window, that is, the composited screen. On failure it returns {-1,
  // -1, -1}, which equals no real colour.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (!pixbuf) return {-1, -1, -1};
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf);
  Rgb rgb{p[0], p[1], p[2]};
  g_object_unref(pixbuf);
  return rgb;
}

// Needs the compositor that session.py --compositor starts.
TEST_F(GtkBackendTest, TransparentWindowLetsWhatIsBelowShowThrough) {
  // A green, undecorated 600x200 window at the top-left, lying under the hud.
  GtkWidget* below = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(below), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(below), 600, 200);
  gtk_window_move(GTK_WINDOW(below), 0, 0);
  GtkCssProvider* css = gtk_css_provider_new();
  // The provider is added at user priority, so its background overrides the theme's.
  gtk_css_provider_load_from_data(css, "window { background: rgb(0, 255, 0); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(below), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_USER);
  g_object_unref(css);
  gtk_widget_show(below);

  RecordingHost host;
  auto hud = open(hud_like("see-through"), host,
                  page("<body style='margin:0;background:transparent'>"
                       "<div style='background:rgb(255,0,0);width:100px;height:64px'></div>"
                       "<script>requestAnimationFrame(() => requestAnimationFrame(() => __SHELL_POST__('drawn')))"
                       "</script></body>"));
  // The hud at (50, 50) spans x 50..410 and y 50..114, and its red div spans x 50..150. So (60,
  // 60) must be red, and (300, 60), inside the hud but past the div, must show the green below.
  ASSERT_TRUE(hud->set_position({50, 50}));
  ASSERT_TRUE(hud->show());
  ASSERT_TRUE(spin_until([&] { return !host.messages.empty(); }));
  // The page's own box is drawn; beside it the window below shows, not black.
  EXPECT_TRUE(spin_until([] {
    return screen_pixel(60, 60) == Rgb{255, 0, 0} && screen_pixel(300, 60) == Rgb{0, 255, 0};
  })) << "page "
      << screen_pixel(60, 60).red << " beside " << screen_pixel(300, 60).green;
  // The test made this window itself, so it destroys it; the backend does not own it.
  gtk_widget_destroy(below);
}

TEST_F(GtkBackendTest, CentredFramedWindowTakesTheFocusAndAnUnfocusedOneLeavesIt) {
  RecordingHost main_host, hud_host;
  auto main = open(main_like("main window"), main_host);
  auto hud = open(hud_like("quiet window"), hud_host);
  GtkWindow* main_native = toplevel("main window");
  GtkWindow* hud_native = toplevel("quiet window");
  // The main window becomes active without any call, and its host receives a Focused event.
  ASSERT_TRUE(
      spin_until([&] { return gtk_window_is_active(main_native) && main_host.saw(WindowEvent::Kind::Focused); }));
  // The client area is exactly the logical size, centred; the frame is the window manager's.
  int x = 0, y = 0, width = 0, height = 0;
  // Client size 440x640: the logical size at scale 1, without the frame.
  gdk_window_get_geometry(gtk_widget_get_window(GTK_WIDGET(main_native)), nullptr, nullptr, &width, &height);
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(main_native)), &x, &y);
  EXPECT_EQ(width, 440);
  EXPECT_EQ(height, 640);
  auto frame = frame_of(main_native);
  // 740 = (1920-440)/2 and 220 = (1080-640)/2, the corner of a 440x640 box centred on the
  // 1920x1080 monitor.
  EXPECT_EQ(frame.x, 740);
  EXPECT_EQ(frame.y, 220);
  // outer_size reports the frame including decoration, which is why it is taller than 640.
  EXPECT_EQ(main->outer_size(),
            (PhysicalSize{static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height)}));
  EXPECT_GT(frame.height, 640);

  ASSERT_TRUE(hud->show());
  // Allowed actions appear once the window manager manages the hud. Settling afterwards lets any
  // focus change arrive before the checks.
  ASSERT_TRUE(spin_until([&] { return allowed_actions(hud_native).size() > 0; }));
  settle();
  EXPECT_TRUE(gtk_window_is_active(main_native));
  EXPECT_FALSE(gtk_window_is_active(hud_native));
  EXPECT_FALSE(hud_host.saw(WindowEvent::Kind::Focused));

  // After hiding and re-showing, set_focus must make the main window active again.
  ASSERT_TRUE(main->hide());
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->set_focus());
  EXPECT_TRUE(spin_until([&] { return gtk_window_is_active(main_native); }));
}

// The functions word of the Motif hints: what the window asks the window manager to offer.
long motif_functions(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  GdkAtom motif = gdk_atom_intern_static_string("_MOTIF_WM_HINTS");
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  long functions = -1;
  // Reads up to 5 items of the _MOTIF_WM_HINTS property. Xlib returns 32-bit format data as C
  // longs; item 0 holds the flags and item 1 the functions.
  if (gdk_property_get(native, motif, motif, 0, 5, FALSE, &type, &format, &length, &data)) {
    // -1 remains when the property is missing or holds fewer than two longs.
    if (length >= static_cast<gint>(2 * sizeof(long))) functions = reinterpret_cast<long*>(data)[1];
    g_free(data);
  }
  return functions;
}

struct FunctionCase {
  bool resizable, maximizable, minimizable, closable;
  long functions;  // move 4, resize 2, minimise 8, maximise 16, close 32
};

// Openbox honours only the resize part of the Motif functions (and a fixed size), so the hints
// themselves are checked, and the offered actions where openbox follows them.
TEST_F(GtkBackendTest, WindowFunctionsFollowTheFlags) {
  // Each case's functions word is the sum of its allowed bits, with move (4) always present. For
  // example, not resizable and not maximizable gives 4 | 8 | 32 = 44.
  const FunctionCase cases[] = {
      {true, true, true, true, 4 | 2 | 8 | 16 | 32}, {false, false, true, true, 4 | 8 | 32},
      {true, false, true, true, 4 | 2 | 8 | 32},     {true, true, false, true, 4 | 2 | 16 | 32},
      {false, true, true, false, 4 | 8 | 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "resizable " << c.resizable << " maximizable " << c.maximizable
                                      << " minimizable " << c.minimizable << " closable " << c.closable);
    WindowDefinition d = main_like("actions");
    d.resizable = c.resizable;
    d.maximizable = c.maximizable;
    d.minimizable = c.minimizable;
    d.closable = c.closable;
    d.focus = false;
    RecordingHost host;
    auto window = open(d, host);
    GtkWindow* native = toplevel("actions");
    EXPECT_EQ(motif_functions(native), c.functions);
    std::set<std::string> actions;
    // The assignment inside the lambda keeps the last non-empty read for the checks below.
    ASSERT_TRUE(spin_until([&] { return !(actions = allowed_actions(native)).empty(); }));
    EXPECT_EQ(actions.contains("_NET_WM_ACTION_RESIZE"), c.resizable);
    // For a fixed-size window, openbox offers no horizontal maximise.
    if (!c.resizable) {
      EXPECT_FALSE(actions.contains("_NET_WM_ACTION_MAXIMIZE_HORZ"));
    }
    // Destroys the window and waits until it is gone, so the next case's lookup of "actions"
    // cannot find this one.
    window.reset();
    ASSERT_TRUE(spin_until([] { return toplevel("actions") == nullptr; }));
  }
}

TEST_F(GtkBackendTest, CloseRequestsAskTheHostUnlessTheWindowIsNotClosable) {
  RecordingHost closable_host, fixed_host;
  auto closable = open(main_like("closable"), closable_host);
  auto fixed = open(hud_like("not closable"), fixed_host);
  ASSERT_TRUE(fixed->show());
  GtkWindow* closable_native = toplevel("closable");
  GtkWindow* fixed_native = toplevel("not closable");
  ASSERT_TRUE(spin_until([&] {
    return gtk_widget_get_mapped(GTK_WIDGET(closable_native)) && gtk_widget_get_mapped(GTK_WIDGET(fixed_native));
  }));

  // Closed first: it is not closable, so its host is never asked.
  gtk_window_close(fixed_native);
  gtk_window_close(closable_native);  // kept: the host says so
  // The host was asked exactly once and kept the window open.
  ASSERT_TRUE(spin_until([&] { return closable_host.close_requests == 1; }));
  settle();
  EXPECT_EQ(fixed_host.close_requests, 0);
  EXPECT_TRUE(fixed->is_visible());
  EXPECT_TRUE(closable->is_visible());

  // Now the host allows it, so this close destroys the window.
  closable_host.keep_open = false;
  gtk_window_close(closable_native);
  ASSERT_TRUE(spin_until([&] { return closable_host.saw(WindowEvent::Kind::Destroyed); }));
  EXPECT_FALSE(closable->is_visible());
  // After destruction, calls fail: show returns false and outer_size has no value.
  EXPECT_FALSE(closable->show());
  EXPECT_FALSE(closable->outer_size());
  closable->evaluate_script("1");  // harmless on a closed window
}

TEST_F(GtkBackendTest, WindowDroppedOnAnotherThreadIsDestroyedOnTheUiThread) {
  RecordingHost host;
  auto window = open(hud_like("dropped"), host);
  ASSERT_NE(toplevel("dropped"), nullptr);
  // The last owner is dropped on another thread. The destruction happens while the loop spins,
  // when the toplevel disappears.
  std::thread([w = std::move(window)]() mutable { w.reset(); }).join();
  EXPECT_TRUE(spin_until([] { return toplevel("dropped") == nullptr; }));
  EXPECT_FALSE(host.saw(WindowEvent::Kind::Destroyed));  // the owner went first: nobody to tell
}

TEST_F(GtkBackendTest, TrayIsAStatusNotifierItemWhereAWatcherRuns) {
  // The watcher must own its name before create_tray, so the new item finds it and registers.
  FakeWatcher watcher;
  std::vector<std::string> chosen;
  TrayIconSpec spec;
  spec.id = "dalnik";
  // A 2x1 icon with straight RGBA pixels (10,20,30,40) and (50,60,70,80).
  spec.icon = Image{2, 1, {10, 20, 30, 40, 50, 60, 70, 80}};
  spec.tooltip = "Tray tip";
  spec.menu.items = {{"open", "Open_it", true, std::nullopt}, {"quit", "Quit", false, std::nullopt}};
  spec.menu_on_left_click = false;
  auto tray = backend->create_tray(spec, [&](const std::string& id) { chosen.push_back(id); });
  ASSERT_TRUE(tray.has_value()) << tray.error();
  // Registration arrives asynchronously, while the loop runs.
  ASSERT_TRUE(spin_until([&] { return !watcher.registered.empty(); }));
  const std::string service = watcher.registered[0];
  EXPECT_TRUE(service.starts_with("org.kde.StatusNotifierItem-")) << service;
  EXPECT_EQ(watcher.registered.size(), 1u);

  // Properties.Get answers "(v)". This unwraps it and returns the inner value owned by the caller,
  // or nullptr when the call failed.
  auto property = [&](const char* path, const char* interface, const char* name) {
    GVariant* reply = call(watcher.bus(), service, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, name));
    GVariant* value = nullptr;
    if (reply) g_variant_get(reply, "(v)", &value);
    if (reply) g_variant_unref(reply);
    return value;
  };
  auto pixels = [&] {
    GVariant* pixmap = property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
    gint32 width = 0, height = 0;
    GVariant* data = nullptr;
    // IconPixmap is an array of (width, height, bytes); child 0 is its first pixmap.
    g_variant_get_child(pixmap, 0, "(ii@ay)", &width, &height, &data);
    auto result = std::make_tuple(width, height, bytes_of(data));
    g_variant_unref(data);
    g_variant_unref(pixmap);
    return result;
  };
  // ARGB, big-endian, from straight RGBA.
  EXPECT_EQ(pixels(), std::make_tuple(2, 1, std::vector<std::uint8_t>{40, 10, 20, 30, 80, 50, 60, 70}));
  GVariant* tooltip = property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip");
  const char* tip = nullptr;
  // Child 2 of the ToolTip structure is its title text, borrowed by "&s".
  g_variant_get_child(tooltip, 2, "&s", &tip);
  EXPECT_STREQ(tip, "Tray tip");
  g_variant_unref(tooltip);
  GVariant* item_is_menu = property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ItemIsMenu");
  // false because menu_on_left_click is false.
  EXPECT_FALSE(g_variant_get_boolean(item_is_menu));
  g_variant_unref(item_is_menu);

  // Root id 0, depth -1 for every level, and an empty property list, which requests all
  // properties.
  GVariant* layout = call(watcher.bus(), service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  gchar* printed = g_variant_print(layout, FALSE);
  // Ids 1 and 2 follow item order. "Open_it" appears as "Open__it", since a single underscore
  // marks a mnemonic in dbusmenu labels.
  EXPECT_STREQ(printed,
               "(1, (0, {'children-display': <'submenu'>}, "
               "[<(1, {'label': <'Open__it'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
               "<(2, {'label': <'Quit'>, 'enabled': <false>, 'visible': <true>}, @av [])>]))");
  g_free(printed);
  g_variant_unref(layout);

  auto event = [&](gint32 id) {
    g_variant_unref(call(watcher.bus(), service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
  };
  // Clicking the disabled item must not reach the callback; only "open" may arrive.
  event(2);  // disabled
  event(1);
  ASSERT_TRUE(spin_until([&] { return !chosen.empty(); }));
  // Gives any late callback from event(2) time to arrive before the check.
  settle();
  EXPECT_EQ(chosen, std::vector<std::string>{"open"});

  int new_icons = 0;
  // Counts NewIcon signals from any sender on the item's path.
  guint subscription = g_dbus_connection_signal_subscribe(
      watcher.bus(), nullptr, "org.kde.StatusNotifierItem", "NewIcon", "/StatusNotifierItem", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer count) {
        ++*static_cast<int*>(count);
      },
      &new_icons, nullptr);
  settle();  // the subscription reaches the bus before the signal is sent
  // The 1x1 RGBA pixel (1,2,3,4) must come back as ARGB (4,1,2,3).
  ASSERT_TRUE((*tray)->set_icon(Image{1, 1, {1, 2, 3, 4}}));
  EXPECT_TRUE(spin_until([&] { return new_icons == 1; }));
  EXPECT_EQ(pixels(), std::make_tuple(1, 1, std::vector<std::uint8_t>{4, 1, 2, 3}));
  g_dbus_connection_signal_unsubscribe(watcher.bus(), subscription);

  (*tray)->remove();
  // remove() releases the item's service name on the bus.
  EXPECT_TRUE(spin_until([&] { return !watcher.has_owner(service); }));
}

TEST_F(GtkBackendTest, TrayWorksWithoutAnyTrayHost) {
  TrayIconSpec spec;
  spec.id = "test";
  spec.icon = square(32);
  spec.tooltip = "Tray test";
  spec.menu.items = {{"open", "Open", true, std::nullopt}, {"quit", "Quit", false, std::nullopt}};
  spec.menu_on_left_click = false;
  auto tray = backend->create_tray(spec, [](const std::string&) {});
  ASSERT_TRUE(tray.has_value()) << tray.error();
  EXPECT_TRUE((*tray)->set_icon(square(16)));
  // A 32x32 icon needs 4096 bytes, so 3 bytes are rejected.
  EXPECT_FALSE((*tray)->set_icon(Image{32, 32, {1, 2, 3}}));
  (*tray)->remove();
  (*tray)->remove();
  EXPECT_TRUE((*tray)->set_icon(square(32)));  // after removal: accepted, nothing shown
  spec.icon = Image{};
  // An empty icon makes create_tray fail.
  EXPECT_FALSE(backend->create_tray(spec, [](const std::string&) {}));
}

struct ConfigCase {
  // nullptr means the variable is unset, not empty; an expected of nullopt means no directory can
  // be derived.
  const char* xdg;
  const char* home;
  std::optional<std::string> expected;
};

TEST_F(GtkBackendTest, UserConfigDirFollowsTheXdgRules) {
  const char* home = std::getenv("HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Saved so the variables can be restored afterwards, since setenv changes the environment for
  // every later test in the process.
  const std::optional<std::string> saved_home = home ? std::optional<std::string>(home) : std::nullopt;
  const std::optional<std::string> saved_config = config ? std::optional<std::string>(config) : std::nullopt;
  // A relative or empty XDG_CONFIG_HOME is ignored in favour of HOME/.config. Without an absolute
  // HOME, no directory is returned.
  const ConfigCase cases[] = {
      {"/x/config", "/home/u", "/x/config"}, {"relative/config", "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"},    {nullptr, "/home/u", "/home/u/.config"},
      {nullptr, nullptr, std::nullopt},      {"relative", "also/relative", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)"));
    c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    auto dir = backend->user_config_dir();
    if (c.expected)
      EXPECT_EQ(dir, *c.expected);
    else
      EXPECT_FALSE(dir.has_value());
  }
  // Restores each variable to exactly its earlier state, unsetting it if it was unset before.
  saved_config ? setenv("XDG_CONFIG_HOME", saved_config->c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
  saved_home ? setenv("HOME", saved_home->c_str(), 1) : unsetenv("HOME");
}

}  // namespace
}  // namespace mirelon_dalnik::shell
