#include "shell/gtk/gtk_backend.hpp"

#include <errno.h>
#include <glib-unix.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/fatal.hpp"
#include "shell/gtk/gtk_internal.hpp"

namespace mirelon_dalnik::shell {
namespace gtk {

constexpr std::string_view NO_DISPLAY = "Cannot open the display.";
constexpr std::string_view NO_CONFIG_DIR = "Cannot find the user's configuration folder.";
constexpr const char* DRI_DIRECTORY = "/dev/dri";
constexpr std::string_view RENDER_NODE_PREFIX = "renderD";
constexpr std::string_view FIRST_RENDER_NODE = "/dev/dri/renderD128";

bool ensure_gtk() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    // Without argv GTK would name the program "<unknown>" in WM_CLASS and WebKit's data folders.
    if (!g_get_prgname()) g_set_prgname(program_invocation_short_name);
    ready = gtk_init_check(nullptr, nullptr);
  });
  return ready;
}

GdkPixbuf* pixbuf_from_image(const Image& image) {
  const std::size_t bytes = std::size_t{image.width} * image.height * 4;
  if (image.width == 0 || image.height == 0 || image.rgba.size() != bytes) return nullptr;
  // GdkPixbuf uses straight RGBA rows too, so the bytes go over unchanged.
  GBytes* data = g_bytes_new(image.rgba.data(), bytes);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(data, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(data);
  return pixbuf;
}

Runtime::~Runtime() {
  if (web_context) g_object_unref(web_context);
}

namespace {

class GtkBackend final : public Backend {
 public:
  GtkBackend() : runtime_(std::make_shared<Runtime>()), loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~GtkBackend() override { g_main_loop_unref(loop_); }

  std::expected<std::unique_ptr<NativeWindow>, std::string> create_window(const WindowDefinition& definition,
                                                                          const Image& icon, PageSource page,
                                                                          WindowHost& host) override {
    if (!ensure_gtk()) return std::unexpected(std::string(NO_DISPLAY));
    return create_gtk_window(runtime_, definition, icon, std::move(page), host);
  }

  std::expected<std::unique_ptr<NativeTray>, std::string> create_tray(
      const TrayIconSpec& spec, std::function<void(const std::string& item_id)> on_menu) override {
    if (!ensure_gtk()) return std::unexpected(std::string(NO_DISPLAY));
    return create_gtk_tray(runtime_, spec, std::move(on_menu));
  }

  std::expected<std::string, std::string> user_config_dir() override {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return std::string(config);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config";
    return std::unexpected(std::string(NO_CONFIG_DIR));
  }

  void post(std::function<void()> job) override { runtime_->queue->post(std::move(job)); }

  int run(std::function<void()> started) override {
    if (!ensure_gtk()) fatal_exit(std::string("gtk: ") + std::string(NO_DISPLAY));
    runtime_->ui_thread = std::this_thread::get_id();
    // Ahead of every posted job, which waits at default priority.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer job) {
          (*static_cast<std::function<void()>*>(job))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(started)),
        [](gpointer job) { delete static_cast<std::function<void()>*>(job); });
    // The end of the session (SIGTERM at logout) or Ctrl+C ends the program as its "quit" does.
    guint on_term = g_unix_signal_add(SIGTERM, &GtkBackend::on_end_signal, this);
    guint on_int = g_unix_signal_add(SIGINT, &GtkBackend::on_end_signal, this);
    g_main_loop_run(loop_);
    g_source_remove(on_term);
    g_source_remove(on_int);
    const int code = exit_code_.load();
    quit_requested_ = false;
    return code;
  }

  void quit(int code) override {
    if (quit_requested_.exchange(true)) return;  // the first request decides the code
    exit_code_ = code;
    // An idle source rather than g_main_loop_quit at once, so a quit asked for before the loop
    // runs is not lost.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop_), [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
  }

 private:
  static gboolean on_end_signal(gpointer self) {
    static_cast<GtkBackend*>(self)->quit(0);
    return G_SOURCE_CONTINUE;
  }

  std::shared_ptr<Runtime> runtime_;
  GMainLoop* loop_;
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_code_{0};
};

// The device WebKit would find for the web process's GPU work: the first DRM render node. Where
// there is none (no GPU, as under Xvfb) WebKit would find none either; the name only stands in,
// and the web process, which opens it only for DMA-BUF frames, renders through EGL's surfaceless
// platform as it would without a node.
std::string render_node() {
  std::vector<std::string> nodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(DRI_DIRECTORY, error))
    if (entry.path().filename().string().starts_with(RENDER_NODE_PREFIX)) nodes.push_back(entry.path().string());
  std::ranges::sort(nodes);
  return nodes.empty() ? std::string(FIRST_RENDER_NODE) : nodes.front();
}

}  // namespace
}  // namespace gtk

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<gtk::GtkBackend>(); }

std::vector<std::string> prepare_gtk_environment() {
  // Two small local pages need no GL in the UI process, and with Mesa a GL driver there maps all
  // of LLVM (over 40 MB resident). Neither library has an API for these three:
  // - GDK opens GLX at display start to choose its visuals; GTK's own switch turns that off.
  // - The web process hands its frames over in shared memory, which GTK paints with cairo,
  //   instead of DMA-BUFs the UI process would import through EGL.
  // - WebKit otherwise opens an EGL display in the UI process just to ask it for the render node
  //   it passes to the web process.
  const std::pair<const char*, std::string> settings[] = {
      {"GDK_GL", "disable"},
      {"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"},
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", gtk::render_node()},
  };
  std::vector<std::string> own;
  for (const auto& [name, value] : settings) {
    const char* present = std::getenv(name);
    if (present && value != present) continue;
    if (!present) setenv(name, value.c_str(), 0);
    own.emplace_back(name);
  }
  return own;
}

}  // namespace mirelon_dalnik::shell
