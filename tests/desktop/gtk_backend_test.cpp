// The GTK backend against a real X server, window manager and WebKit (run inside session.py).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "shell/gtk/gtk_backend.hpp"

namespace mirelon_dalnik::shell {
namespace {

constexpr gint64 WAIT_MICROSECONDS = 30'000'000;

struct RecordingHost : WindowHost {
  bool keep_open = true;
  int close_requests = 0;
  std::vector<WindowEvent::Kind> events;
  std::vector<std::string> messages;
  bool on_close_requested() override {
    ++close_requests;
    return keep_open;
  }
  void on_event(WindowEvent::Kind kind) override { events.push_back(kind); }
  void on_page_message(const std::string& message) override { messages.push_back(message); }
  bool saw(WindowEvent::Kind kind) const { return std::find(events.begin(), events.end(), kind) != events.end(); }
};

Image square(std::uint32_t side) {
  Image image{side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 4, 0)};
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) image.rgba[i] = image.rgba[i + 3] = 255;
  return image;
}

WindowDefinition hud_like(std::string title) {
  WindowDefinition d;
  d.label = "hud";
  d.url = "index.html";
  d.title = std::move(title);
  d.width = 360;
  d.height = 64;
  d.resizable = false;
  d.closable = false;
  d.focus = false;
  d.visible = false;
  d.decorations = false;
  d.transparent = true;
  d.always_on_top = true;
  d.skip_taskbar = true;
  d.shadow = false;
  return d;
}

WindowDefinition main_like(std::string title) {
  WindowDefinition d;
  d.label = "main";
  d.url = "index.html";
  d.title = std::move(title);
  d.width = 440;
  d.height = 640;
  d.center = true;
  d.resizable = false;
  d.maximizable = false;
  return d;
}

PageSource page(std::string html, std::vector<std::string> scripts = {}) {
  PageSource source;
  source.url_path = "index.html";
  source.load = [html = std::move(html)](const std::string& key) -> std::optional<std::string> {
    if (key == "/index.html") return html;
    return std::nullopt;
  };
  source.init_scripts = std::move(scripts);
  return source;
}

GtkWindow* toplevel(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next)
    if (const char* t = gtk_window_get_title(GTK_WINDOW(l->data)); t && title == t) found = GTK_WINDOW(l->data);
  g_list_free(all);
  return found;
}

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
  if (native && gdk_property_get(native, gdk_atom_intern_static_string("_NET_WM_ALLOWED_ACTIONS"), GDK_NONE, 0, 4096,
                                 FALSE, &type, &format, &length, &data)) {
    auto* atoms = reinterpret_cast<GdkAtom*>(data);
    for (std::size_t i = 0; i < length / sizeof(GdkAtom); ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      names.insert(name);
      g_free(name);
    }
    g_free(data);
  }
  return names;
}

class GtkBackendTest : public ::testing::Test {
 protected:
  // Runs the loop until `done` holds (checked every 10 ms); false when it never did.
  bool spin_until(std::function<bool()> done) {
    struct Poll {
      Backend* backend;
      std::function<bool()> done;
      gint64 deadline;
      bool met = false;
    } poll{backend.get(), std::move(done), g_get_monotonic_time() + WAIT_MICROSECONDS};
    g_timeout_add(10, [](gpointer data) -> gboolean {
      auto& p = *static_cast<Poll*>(data);
      p.met = p.done();
      if (!p.met && g_get_monotonic_time() < p.deadline) return G_SOURCE_CONTINUE;
      p.backend->quit(0);
      return G_SOURCE_REMOVE;
    }, &poll);
    backend->run([] {});
    return poll.met;
  }

  // Runs the loop until every job posted so far has run.
  void settle() {
    bool done = false;
    backend->post([&] { done = true; });
    ASSERT_TRUE(spin_until([&] { return done; }));
  }

  std::unique_ptr<NativeWindow> open(const WindowDefinition& definition, RecordingHost& host,
                                     PageSource source = page("<p>page</p>")) {
    auto window = backend->create_window(definition, square(32), std::move(source), host);
    EXPECT_TRUE(window.has_value()) << window.error();
    return window ? std::move(*window) : nullptr;
  }

  std::unique_ptr<Backend> backend = make_gtk_backend();
};

TEST_F(GtkBackendTest, PostedJobsRunInPostingOrderFromEveryThread) {
  constexpr int THREADS = 4, JOBS = 5000;
  std::vector<std::vector<int>> seen(THREADS);
  std::vector<std::thread> posters;
  for (int t = 0; t < THREADS; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < JOBS; ++i) backend->post([&seen, t, i] { seen[t].push_back(i); });
    });
  std::size_t total = 0;
  EXPECT_TRUE(spin_until([&] {
    total = 0;
    for (auto& s : seen) total += s.size();
    return total == THREADS * JOBS;
  }));
  for (auto& p : posters) p.join();
  for (auto& s : seen) {
    std::vector<int> expected(JOBS);
    for (int i = 0; i < JOBS; ++i) expected[i] = i;
    EXPECT_EQ(s, expected);
  }
}

TEST_F(GtkBackendTest, LaterJobsWaitForEarlierOnesEvenThroughNestedLoops) {
  std::string order;
  backend->post([&] {
    order += "a";
    backend->post([&] { order += "c"; });
    // A nested main loop must not let the queued job overtake this one.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    order += "A";
  });
  backend->post([&] { order += "b"; });
  EXPECT_TRUE(spin_until([&] { return order.size() == 4; }));
  EXPECT_EQ(order, "aAbc");
}

TEST_F(GtkBackendTest, QuitEndsTheLoopWithItsCodeFromAnyThread) {
  std::thread other;
  EXPECT_EQ(backend->run([&] { other = std::thread([&] { backend->quit(7); }); }), 7);
  other.join();
  backend->quit(3);  // before the loop runs: kept for it
  EXPECT_EQ(backend->run([] {}), 3);
}

TEST_F(GtkBackendTest, StartedRunsBeforeJobsPostedEarlier) {
  std::string order;
  backend->post([&] {
    order += "job";
    backend->quit(0);
  });
  backend->run([&] { order += "started,"; });
  EXPECT_EQ(order, "started,job");
}

TEST_F(GtkBackendTest, PageGetsItsScriptsInOrderAndTalksBothWays) {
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
      window.webkit.messageHandlers.shell.postMessage(42);  // not a string: dropped
      __SHELL_POST__(JSON.stringify(summary));
    });
  </script>)";
  RecordingHost host;
  auto window = open(main_like("bridge"), host,
                     page(html, {"window.order = ['first'];", "window.order.push('second');"}));
  ASSERT_TRUE(spin_until([&] { return !host.messages.empty(); }));
  auto summary = nlohmann::json::parse(host.messages.at(0));
  EXPECT_EQ(summary["order"], nlohmann::json::parse(R"(["first","second"])"));
  EXPECT_EQ(summary["title"], "Ünï");
  EXPECT_EQ(summary["kept"], true);
  EXPECT_EQ(summary["self"]["status"], 200);
  EXPECT_EQ(summary["self"]["type"], "text/html");
  EXPECT_TRUE(summary["self"]["csp"].is_null());
  EXPECT_EQ(summary["missing"], "failed");
  EXPECT_EQ(window->current_url(), "shell://localhost/index.html");

  window->evaluate_script("__SHELL_POST__('from native ' + location.href)");
  ASSERT_TRUE(spin_until([&] { return host.messages.size() == 2; }));
  EXPECT_EQ(host.messages[1], "from native shell://localhost/index.html");
}

// The web processes this program runs now, by their process name.
std::set<int> web_processes() {
  std::set<int> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (int pid; children >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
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
  std::ranges::set_difference(web_processes(), before, std::inserter(started, started.end()));
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(GtkBackendTest, HiddenFixedWindowKeepsItsSizeAndMovesInPhysicalPixels) {
  RecordingHost host;
  auto hud = open(hud_like("hud window"), host);
  EXPECT_FALSE(hud->is_visible());
  EXPECT_EQ(hud->outer_size(), (PhysicalSize{360, 64}));
  auto monitor = hud->current_monitor();
  ASSERT_TRUE(monitor && *monitor);
  EXPECT_EQ((*monitor)->position, (PhysicalPosition{0, 0}));
  EXPECT_EQ((*monitor)->size, (PhysicalSize{1920, 1080}));
  EXPECT_EQ((*monitor)->scale_factor, 1.0);

  ASSERT_TRUE(hud->set_position({780, 968}));
  ASSERT_TRUE(hud->show());
  GtkWindow* native = toplevel("hud window");
  ASSERT_TRUE(spin_until([&] {
    auto f = frame_of(native);
    return gtk_widget_get_mapped(GTK_WIDGET(native)) && f.x == 780 && f.y == 968;
  }));
  EXPECT_TRUE(hud->is_visible());
  auto frame = frame_of(native);
  EXPECT_EQ(frame.width, 360);
  EXPECT_EQ(frame.height, 64);
  EXPECT_EQ(hud->outer_size(), (PhysicalSize{360, 64}));
  EXPECT_TRUE(gdk_window_get_visual(gtk_widget_get_window(GTK_WIDGET(native))) ==
              gdk_screen_get_rgba_visual(gdk_screen_get_default()));

  ASSERT_TRUE(hud->hide());
  EXPECT_TRUE(spin_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(native)); }));
  EXPECT_FALSE(hud->is_visible());
}

TEST_F(GtkBackendTest, CentredFramedWindowTakesTheFocusAndAnUnfocusedOneLeavesIt) {
  RecordingHost main_host, hud_host;
  auto main = open(main_like("main window"), main_host);
  auto hud = open(hud_like("quiet window"), hud_host);
  GtkWindow* main_native = toplevel("main window");
  GtkWindow* hud_native = toplevel("quiet window");
  ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(main_native) && main_host.saw(WindowEvent::Kind::Focused); }));
  // The client area is exactly the logical size, centred; the frame is the window manager's.
  int x = 0, y = 0, width = 0, height = 0;
  gdk_window_get_geometry(gtk_widget_get_window(GTK_WIDGET(main_native)), nullptr, nullptr, &width, &height);
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(main_native)), &x, &y);
  EXPECT_EQ(width, 440);
  EXPECT_EQ(height, 640);
  auto frame = frame_of(main_native);
  EXPECT_EQ(frame.x, 740);
  EXPECT_EQ(frame.y, 220);
  EXPECT_EQ(main->outer_size(), (PhysicalSize{static_cast<std::uint32_t>(frame.width),
                                              static_cast<std::uint32_t>(frame.height)}));
  EXPECT_GT(frame.height, 640);

  ASSERT_TRUE(hud->show());
  ASSERT_TRUE(spin_until([&] { return allowed_actions(hud_native).size() > 0; }));
  settle();
  EXPECT_TRUE(gtk_window_is_active(main_native));
  EXPECT_FALSE(gtk_window_is_active(hud_native));
  EXPECT_FALSE(hud_host.saw(WindowEvent::Kind::Focused));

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
  if (gdk_property_get(native, motif, motif, 0, 5, FALSE, &type, &format, &length, &data)) {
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
  const FunctionCase cases[] = {
      {true, true, true, true, 4 | 2 | 8 | 16 | 32},  {false, false, true, true, 4 | 8 | 32},
      {true, false, true, true, 4 | 2 | 8 | 32},      {true, true, false, true, 4 | 2 | 16 | 32},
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
    ASSERT_TRUE(spin_until([&] { return !(actions = allowed_actions(native)).empty(); }));
    EXPECT_EQ(actions.contains("_NET_WM_ACTION_RESIZE"), c.resizable);
    if (!c.resizable) {
      EXPECT_FALSE(actions.contains("_NET_WM_ACTION_MAXIMIZE_HORZ"));
    }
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

  gtk_window_close(fixed_native);
  gtk_window_close(closable_native);  // kept: the host says so
  ASSERT_TRUE(spin_until([&] { return closable_host.close_requests == 1; }));
  settle();
  EXPECT_EQ(fixed_host.close_requests, 0);
  EXPECT_TRUE(fixed->is_visible());
  EXPECT_TRUE(closable->is_visible());

  closable_host.keep_open = false;
  gtk_window_close(closable_native);
  ASSERT_TRUE(spin_until([&] { return closable_host.saw(WindowEvent::Kind::Destroyed); }));
  EXPECT_FALSE(closable->is_visible());
  EXPECT_FALSE(closable->show());
  EXPECT_FALSE(closable->outer_size());
  closable->evaluate_script("1");  // harmless on a closed window
}

TEST_F(GtkBackendTest, WindowDroppedOnAnotherThreadIsDestroyedOnTheUiThread) {
  RecordingHost host;
  auto window = open(hud_like("dropped"), host);
  ASSERT_NE(toplevel("dropped"), nullptr);
  std::thread([w = std::move(window)]() mutable { w.reset(); }).join();
  EXPECT_TRUE(spin_until([] { return toplevel("dropped") == nullptr; }));
  EXPECT_FALSE(host.saw(WindowEvent::Kind::Destroyed));  // the owner went first: nobody to tell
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
  EXPECT_FALSE((*tray)->set_icon(Image{32, 32, {1, 2, 3}}));
  (*tray)->remove();
  (*tray)->remove();
  EXPECT_TRUE((*tray)->set_icon(square(32)));  // after removal: accepted, nothing shown
  spec.icon = Image{};
  EXPECT_FALSE(backend->create_tray(spec, [](const std::string&) {}));
}

struct ConfigCase {
  const char* xdg;
  const char* home;
  std::optional<std::string> expected;
};

TEST_F(GtkBackendTest, UserConfigDirFollowsTheXdgRules) {
  const char* home = std::getenv("HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved_home = home ? std::optional<std::string>(home) : std::nullopt;
  const std::optional<std::string> saved_config = config ? std::optional<std::string>(config) : std::nullopt;
  const ConfigCase cases[] = {
      {"/x/config", "/home/u", "/x/config"},
      {"relative/config", "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"},
      {nullptr, "/home/u", "/home/u/.config"},
      {nullptr, nullptr, std::nullopt},
      {"relative", "also/relative", std::nullopt},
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
  saved_config ? setenv("XDG_CONFIG_HOME", saved_config->c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
  saved_home ? setenv("HOME", saved_home->c_str(), 1) : unsetenv("HOME");
}

}  // namespace
}  // namespace mirelon_dalnik::shell
