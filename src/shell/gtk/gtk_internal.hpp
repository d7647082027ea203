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

// Frees a backend object's state and its GTK side on the UI thread, whichever thread drops it.
template <class State, class Teardown>
void destroy_on_ui(std::unique_ptr<State> owned, Teardown teardown) {
  State* state = owned.release();
  auto runtime = state->runtime;
  runtime->on_ui([state, teardown] {
    teardown(*state);
    delete state;
  });
}

// gtk_init_check once per process; false without a display.
bool ensure_gtk();

// A new pixbuf holding a copy of the picture, or nullptr when it is empty or malformed.
GdkPixbuf* pixbuf_from_image(const Image& image);

std::expected<std::unique_ptr<NativeWindow>, std::string> create_gtk_window(const std::shared_ptr<Runtime>& runtime,
                                                                            const WindowDefinition& definition,
                                                                            const Image& icon, PageSource page,
                                                                            WindowHost& host);

using MenuHandler = std::function<void(const std::string& item_id)>;

// The tray icon: a StatusNotifierItem where a watcher runs on the session bus, else an XEmbed
// status icon (which simply stays unembedded when no tray exists at all).
std::expected<std::unique_ptr<NativeTray>, std::string> create_gtk_tray(const std::shared_ptr<Runtime>& runtime,
                                                                        const TrayIconSpec& spec, MenuHandler on_menu);
std::expected<std::unique_ptr<NativeTray>, std::string> create_status_icon_tray(const std::shared_ptr<Runtime>& runtime,
                                                                                const TrayIconSpec& spec,
                                                                                MenuHandler on_menu);
// Null when this connection already carries an item.
std::unique_ptr<NativeTray> create_notifier_tray(const std::shared_ptr<Runtime>& runtime, const TrayIconSpec& spec,
                                                 MenuHandler on_menu, GDBusConnection* bus, const char* watcher);

// A popup menu of plain labels (no mnemonics, no accelerators); choosing an item calls
// *on_menu, which must outlive the menu. The caller owns the returned reference.
GtkWidget* build_tray_menu(const Menu& menu, const MenuHandler* on_menu);
// Pops the menu up at the pointer (the button and time of the click, if any).
void pop_up_at_pointer(GtkWidget* menu, guint button, guint32 time);

}  // namespace mirelon_dalnik::shell::gtk
