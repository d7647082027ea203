// The program's HUD window, as the program makes it (the real shell, GTK backend, window table and
// embedded page), driven through the HUD's own operations by a list of steps, with its pixels
// captured after each step that asks for it. Runs inside session.py.
//
//   hud_scene OUTDIR STEP...
//
// Steps: "show", "hide", a state ("listening", "placing", "placed", "error:TEXT"), "maxed", "pause", and
// "capture:NAME" or "capture:NAME=REFERENCE.png". A capture waits until the HUD's pixels have
// settled, writes OUTDIR/NAME.png (the window's own pixels, alpha included) and
// OUTDIR/NAME-screen.png (the screen under and around it, as composited), and checks that the
// window's outermost pixels are fully transparent and, given a reference, that the window's
// pixels equal it. Exit status 0 when every check held.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/hud.hpp"
#include "app/state.hpp"
#include "audio/capture_thread.hpp"
#include "config/app_context.hpp"
#include "config/embedded.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/shell.hpp"

namespace {

using namespace mirelon_dalnik;
using namespace std::chrono_literals;

constexpr auto SETTLE_POLL = 100ms;
constexpr int SETTLED_CAPTURES = 5;
// Longer than the page's own timers after a state (the 700 ms reset after "placed").
constexpr auto SETTLE_AT_LEAST = 1200ms;
constexpr auto WAIT_LIMIT = 30s;
// Time for the page's own timers to run, even in a hidden page, whose timers are slowed down.
constexpr auto PAUSE = 1500ms;
// A light desktop under the HUD, where a ghost or a cut shadow shows.
constexpr const char* BACKDROP_CSS = "window { background: rgb(223, 227, 234); }";

struct Pixels {
  int width = 0, height = 0;
  std::vector<guint8> rgba;  // straight alpha, row after row
  bool operator==(const Pixels&) const = default;
};

Pixels pixels_of(GdkPixbuf* pixbuf) {
  Pixels out;
  if (!pixbuf) return out;
  GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  out.width = gdk_pixbuf_get_width(with_alpha);
  out.height = gdk_pixbuf_get_height(with_alpha);
  const int stride = gdk_pixbuf_get_rowstride(with_alpha);
  const guint8* data = gdk_pixbuf_get_pixels(with_alpha);
  for (int y = 0; y < out.height; ++y)
    out.rgba.insert(out.rgba.end(), data + y * stride, data + y * stride + out.width * 4);
  g_object_unref(with_alpha);
  return out;
}

GdkPixbuf* pixbuf_of(const Pixels& p) {
  GBytes* bytes = g_bytes_new(p.rgba.data(), p.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, p.width, p.height, p.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

bool save(const Pixels& p, const std::string& path) {
  GdkPixbuf* pixbuf = pixbuf_of(p);
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

std::optional<Pixels> load(const std::string& path) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!pixbuf) return std::nullopt;
  Pixels p = pixels_of(pixbuf);
  g_object_unref(pixbuf);
  return p;
}

// The HUD's GTK window: the program's one transparent toplevel.
GtkWindow* hud_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    GtkWidget* widget = GTK_WIDGET(l->data);
    if (gtk_widget_get_app_paintable(widget) && WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(widget))))
      found = GTK_WINDOW(widget);
  }
  g_list_free(all);
  return found;
}

struct Capture {
  Pixels window, screen;
};

std::optional<Capture> capture_hud() {
  GtkWindow* hud = hud_window();
  GdkWindow* native = hud ? gtk_widget_get_window(GTK_WIDGET(hud)) : nullptr;
  if (!native || !gtk_widget_get_mapped(GTK_WIDGET(hud))) return std::nullopt;
  const int width = gdk_window_get_width(native), height = gdk_window_get_height(native);
  int x = 0, y = 0;
  gdk_window_get_origin(native, &x, &y);
  GdkPixbuf* own = gdk_pixbuf_get_from_window(native, 0, 0, width, height);
  GdkPixbuf* screen = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
  Capture capture{pixels_of(own), pixels_of(screen)};
  if (own) g_object_unref(own);
  if (screen) g_object_unref(screen);
  if (capture.window.rgba.empty() || capture.screen.rgba.empty()) return std::nullopt;
  return capture;
}

// An antialiased edge repainted in part comes out a few levels off its whole repaint; what shows
// through from an earlier picture differs by far more.
constexpr int SAME_PIXEL_TOLERANCE = 8;

bool same_pixel(const guint8* a, const guint8* b) {
  for (int c = 0; c < 4; ++c)
    if (std::abs(a[c] - b[c]) > SAME_PIXEL_TOLERANCE) return false;
  return true;
}

// Where two pictures differ: how many pixels, and the box holding them.
std::string difference(const Pixels& a, const Pixels& b) {
  if (a.width != b.width || a.height != b.height)
    return "sizes differ: " + std::to_string(a.width) + "x" + std::to_string(a.height) + " and " +
           std::to_string(b.width) + "x" + std::to_string(b.height);
  int count = 0, left = a.width, top = a.height, right = -1, bottom = -1;
  std::string first;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 4;
      if (same_pixel(&a.rgba[i], &b.rgba[i])) continue;
      if (count++ == 0) {
        char text[96];
        std::snprintf(text, sizeof text, "; at (%d, %d) rgba %d %d %d %d instead of %d %d %d %d", x, y, a.rgba[i],
                      a.rgba[i + 1], a.rgba[i + 2], a.rgba[i + 3], b.rgba[i], b.rgba[i + 1], b.rgba[i + 2],
                      b.rgba[i + 3]);
        first = text;
      }
      left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    }
  if (count == 0) return {};
  return std::to_string(count) + " pixels differ, within x " + std::to_string(left) + ".." + std::to_string(right) +
         ", y " + std::to_string(top) + ".." + std::to_string(bottom) + first;
}

// The window's outermost rows and columns: nothing of the pill or its shadow may reach them.
std::string edge_not_clear(const Pixels& p) {
  int most = 0, count = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      if (y != 0 && y != p.height - 1 && x != 0 && x != p.width - 1) continue;
      const int alpha = p.rgba[(static_cast<std::size_t>(y) * p.width + x) * 4 + 3];
      if (alpha == 0) continue;
      ++count;
      most = std::max(most, alpha);
    }
  if (count == 0) return {};
  return std::to_string(count) + " edge pixels are not transparent, alpha up to " + std::to_string(most);
}

class Driver {
 public:
  Driver(shell::AppHandle app, std::string out, std::vector<std::string> steps)
      : app_(std::move(app)), out_(std::move(out)), steps_(std::move(steps)) {}

  int run() {
    if (!wait_loaded()) return fail("the HUD page never finished loading");
    for (const auto& step : steps_) {
      std::printf("hud_scene: %s\n", step.c_str());
      std::fflush(stdout);
      if (step == "show") {
        on_ui([&] { app::show_hud(app_); });
      } else if (step == "hide") {
        on_ui([&] { app::hide_hud(app_); });
      } else if (step == "listening" || step == "placing" || step == "placed") {
        app::emit_hud_state(app_, step, std::nullopt);
      } else if (step.starts_with("error:")) {
        app::emit_hud_state(app_, "error", step.substr(6));
      } else if (step == "pause") {
        std::this_thread::sleep_for(PAUSE);
      } else if (step == "maxed") {
        (void)app_.emit(audio::MAXED_EVENT);
      } else if (step.starts_with("capture:")) {
        capture(step.substr(8));
      } else {
        return fail("unknown step " + step);
      }
    }
    return failures_ == 0 ? 0 : 1;
  }

 private:
  template <class F>
  auto on_ui(F job) -> decltype(job()) {
    using T = decltype(job());
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    app_.post([promise, job = std::move(job)]() mutable {
      if constexpr (std::is_void_v<T>) {
        job();
        promise->set_value();
      } else {
        promise->set_value(job());
      }
    });
    return future.get();
  }

  // Loaded, and its script has run: its listeners were registered before the load ended.
  bool wait_loaded() {
    const auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (std::chrono::steady_clock::now() < until) {
      auto ready = std::make_shared<std::promise<bool>>();
      auto answer = ready->get_future();
      on_ui([ready] {
        GtkWindow* hud = hud_window();
        auto* view = hud ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(hud))) : nullptr;
        if (!view || webkit_web_view_is_loading(view) || !webkit_web_view_get_uri(view)) {
          ready->set_value(false);
          return;
        }
        auto* holder = new std::shared_ptr<std::promise<bool>>(ready);
        webkit_web_view_evaluate_javascript(
            view, "document.readyState", -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              std::unique_ptr<std::shared_ptr<std::promise<bool>>> promise(
                  static_cast<std::shared_ptr<std::promise<bool>>*>(data));
              JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
              bool complete = false;
              if (value) {
                char* text = jsc_value_to_string(value);
                complete = std::string(text) == "complete";
                g_free(text);
                g_object_unref(value);
              }
              (*promise)->set_value(complete);
            },
            holder);
      });
      if (answer.get()) return true;
      std::this_thread::sleep_for(SETTLE_POLL);
    }
    return false;
  }

  bool blank(const Pixels& p) {
    for (std::size_t i = 3; i < p.rgba.size(); i += 4)
      if (p.rgba[i] != 0) return false;
    return true;
  }

  // The window's pixels once they show something and have stopped changing.
  std::optional<Capture> settled() {
    const auto began = std::chrono::steady_clock::now();
    std::optional<Capture> last;
    int same = 0;
    while (std::chrono::steady_clock::now() - began < WAIT_LIMIT) {
      std::this_thread::sleep_for(SETTLE_POLL);
      auto now = on_ui([] { return capture_hud(); });
      if (now && blank(now->window)) now.reset();
      same = now && last && now->window == last->window ? same + 1 : 0;
      last = std::move(now);
      if (same >= SETTLED_CAPTURES && std::chrono::steady_clock::now() - began >= SETTLE_AT_LEAST) return last;
    }
    return std::nullopt;
  }

  void capture(const std::string& spec) {
    const auto equals = spec.find('=');
    const std::string name = spec.substr(0, equals);
    auto shot = settled();
    if (!shot) {
      fail(name + ": the HUD window is not shown or its pixels never settled");
      return;
    }
    std::filesystem::create_directories(out_);
    if (!save(shot->window, out_ + "/" + name + ".png") || !save(shot->screen, out_ + "/" + name + "-screen.png"))
      fail(name + ": the pictures could not be written to " + out_);
    if (auto edge = edge_not_clear(shot->window); !edge.empty()) fail(name + ": " + edge);
    if (equals == std::string::npos) return;
    const std::string reference = spec.substr(equals + 1);
    auto expected = load(reference);
    if (!expected) {
      fail(name + ": no reference picture " + reference);
      return;
    }
    if (auto diff = difference(shot->window, *expected); !diff.empty())
      fail(name + ": not the picture of a fresh HUD (" + reference + "): " + diff);
  }

  int fail(const std::string& what) {
    std::fprintf(stderr, "hud_scene: FAILED %s\n", what.c_str());
    ++failures_;
    return 1;
  }

  shell::AppHandle app_;
  std::string out_;
  std::vector<std::string> steps_;
  int failures_ = 0;
};

void show_backdrop() {
  GtkWidget* backdrop = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(backdrop), FALSE);
  gtk_window_set_keep_below(GTK_WINDOW(backdrop), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(backdrop), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(backdrop), 640, 240);
  GdkRectangle area{};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
  gtk_window_move(GTK_WINDOW(backdrop), area.x + (area.width - 640) / 2, area.y + area.height - 240);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, BACKDROP_CSS, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(backdrop), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_USER);
  g_object_unref(css);
  gtk_widget_show(backdrop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hud_scene OUTDIR STEP...\n");
    return 2;
  }
  // As the program does, while the process has one thread.
  (void)shell::prepare_gtk_environment();
  const std::string out = argv[1];
  const std::vector<std::string> steps(argv + 2, argv + argc);

  shell::Builder builder;
  builder.manage(std::make_shared<app::AppState>());
  auto result = std::make_shared<std::promise<int>>();
  std::thread driving;
  builder.setup([&](const shell::AppHandle& app) -> std::expected<void, std::string> {
    show_backdrop();
    driving = std::thread([app, out, steps] {
      const int code = Driver(app, out, steps).run();
      app.exit(code);
    });
    return {};
  });
  // The generated configuration is built off the UI thread's small stack, as the program does.
  std::optional<shell::AppContext> context;
  std::thread([&] { context.emplace(config::build_app_context(config::make_page_table())); }).join();
  auto app = builder.build(std::move(*context), shell::make_gtk_backend());
  if (!app) {
    std::fprintf(stderr, "hud_scene: %s\n", app.error().c_str());
    return 2;
  }
  const int code = app->run();
  if (driving.joinable()) driving.join();
  app->handle().cleanup_before_exit();
  std::fflush(nullptr);
  std::_Exit(code);
}
