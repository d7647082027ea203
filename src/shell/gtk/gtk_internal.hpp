#pragma once
// Pieces shared inside the GTK backend; nothing outside src/shell/gtk/ includes this.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
#include "shell/backend.hpp"

namespace mirelon_dalnik::shell::gtk {

// Jobs for the UI thread in strict FIFO order. One idle source at a time drains the queue, one job
// per dispatch; while a job runs (even inside a nested main loop) that source is blocked, so a
// later job can never overtake an earlier one.
class UiQueue : public std::enable_shared_from_this<UiQueue> {
 public:
  void post(std::function<void()> job);

 private:
  struct State {
    std::deque<std::function<void()>> jobs;
    bool scheduled = false;
  };
  static gboolean drain(gpointer self);
  Guarded<State> state_;
};

// What the backend and everything it made share; lives as long as any of them.
struct Runtime {
  std::shared_ptr<UiQueue> queue = std::make_shared<UiQueue>();
  std::atomic<std::thread::id> ui_thread{std::this_thread::get_id()};
  // The pages' web context, made with the first window; views made from a live one share its
  // web process.
  WebKitWebContext* web_context = nullptr;
  std::vector<WebKitWebView*> views;

  bool on_ui_thread() const { return ui_thread.load() == std::this_thread::get_id(); }
  // GTK teardown from a destructor that may run on any thread.
  void on_ui(std::function<void()> job) {
    if (on_ui_thread())
      job();
    else
      queue->post(std::move(job));
  }
  ~Runtime();
};

// gtk_init_check once per process; false without a display.
bool ensure_gtk();

// A new pixbuf holding a copy of the picture, or nullptr when it is empty or malformed.
GdkPixbuf* pixbuf_from_image(const Image& image);

std::expected<std::unique_ptr<NativeWindow>, std::string> create_gtk_window(const std::shared_ptr<Runtime>& runtime,
                                                                            const WindowDefinition& definition,
                                                                            const Image& icon, PageSource page,
                                                                            WindowHost& host);

std::expected<std::unique_ptr<NativeTray>, std::string> create_gtk_tray(
    const std::shared_ptr<Runtime>& runtime, const TrayIconSpec& spec,
    std::function<void(const std::string& item_id)> on_menu);

}  // namespace mirelon_dalnik::shell::gtk
