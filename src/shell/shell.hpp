#pragma once
// The webview shell: windows showing pages, a bridge from pages to commands, events broadcast to
// every page, a tray icon with a menu, shared state by type, and the UI thread's event loop.
// Backends (gtk/, webview2/, headless/) supply the native part through shell/backend.hpp.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/context.hpp"

namespace mirelon_dalnik::shell {

class Backend;
class Core;

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
};

using Result = std::expected<void, std::string>;

// An event of one window, given to its window-event handlers on the UI thread.
struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Unfocused, Moved, Resized, Destroyed };
  Kind kind;
  // For CloseRequested: a handler sets it to keep the window.
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

class NativeWindow;

// Handle of one window; copies address the same window. Show, hide, focus and move may be called
// from any thread: they are posted to the UI thread and return at once, and on the UI thread they
// run at once only when no earlier request still waits for it, so requests keep the order they
// were made in. The queries (monitor, outer size, visibility) are answered on the UI thread only.
class Window {
 public:
  Window(std::shared_ptr<Core> core, std::shared_ptr<NativeWindow> native, std::string label);

  const std::string& label() const { return label_; }
  Result show() const;
  Result hide() const;
  Result set_focus() const;
  Result set_position(PhysicalPosition position) const;
  std::expected<std::optional<Monitor>, std::string> current_monitor() const;
  std::expected<PhysicalSize, std::string> outer_size() const;
  bool is_visible() const;
  // Attaches a handler for this window's events; handlers run on the UI thread.
  Result on_window_event(std::function<void(WindowEvent&)> handler) const;

 private:
  Result on_ui(std::function<Result(NativeWindow&)> op) const;
  std::shared_ptr<Core> core_;
  std::shared_ptr<NativeWindow> native_;
  std::string label_;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator{};
};

struct Menu {
  std::vector<MenuItem> items;
};

class AppHandle;

struct TrayIconSpec {
  std::string id{};
  Image icon{};
  std::string tooltip{};
  Menu menu{};
  bool menu_on_left_click = true;
  std::function<void(const AppHandle&, const std::string& item_id)> on_menu{};
};

class NativeTray;

// Handle of one tray icon; setting its picture keeps the order of window requests (above).
class TrayIcon {
 public:
  TrayIcon(std::shared_ptr<Core> core, std::shared_ptr<NativeTray> native, std::string id);
  const std::string& id() const { return id_; }
  Result set_icon(Image icon) const;

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<NativeTray> native_;
  std::string id_;
};

// One call from a page: a command name with named arguments. It is answered exactly once, by
// resolve (a JSON text) or reject (an error text, which reaches the page as a JSON string); an
// invocation dropped unanswered rejects itself. Answering is allowed from any thread.
class Invocation {
 public:
  struct Responder;
  Invocation(std::string command, std::string window_label, nlohmann::json args, std::shared_ptr<Responder> responder);

  const std::string& command() const { return command_; }
  const std::string& window_label() const { return window_label_; }
  const nlohmann::json& args() const { return args_; }
  void resolve(std::string json_text) const;
  void reject(std::string error_text) const;

 private:
  std::string command_;
  std::string window_label_;
  nlohmann::json args_;
  std::shared_ptr<Responder> responder_;
};

struct Invocation::Responder {
  virtual ~Responder() = default;
  // Called once with the outcome.
  virtual void answer(bool ok, std::string json_text) = 0;
};

// A service added to the application: it sees the application once the loop runs and may
// answer page calls "plugin:<name>|<operation>".
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual void initialize(const AppHandle&) {}
  // True when it took the call (and answers it).
  virtual bool on_invoke(const AppHandle&, const std::string& /*operation*/, const Invocation&) { return false; }
};

// The running application; copies are cheap and share everything. Usable from any thread.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Shared state registered with Builder::manage, found by type; nullptr when none.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }
  template <class T>
  std::shared_ptr<T> plugin() const {
    for (auto& p : plugins())
      if (auto typed = std::dynamic_pointer_cast<T>(p)) return typed;
    return nullptr;
  }

  const AppContext& context() const;
  std::optional<Window> window_by_label(std::string_view label) const;
  std::vector<Window> windows() const;

  // Sends an event to every page that listens to it and to every in-process listener. The name
  // must be made of letters, digits, "-", "/", ":" and "_".
  Result emit(std::string_view event, std::string payload_json = "null") const;
  // In-process listener (tests, program code): called with the payload JSON text, on the
  // emitting thread.
  void listen(std::string event, std::function<void(const std::string& payload_json)> handler) const;

  // Work for the UI thread: FIFO, never awaited.
  void post(std::function<void()> job) const;
  // Ends the event loop with the exit code.
  void exit(int code) const;
  // The shell's clean-up before the process ends (tray icons removed).
  void cleanup_before_exit() const;
  // Cleans up and starts the program anew in place of this process.
  [[noreturn]] void restart() const;

  std::expected<TrayIcon, std::string> create_tray_icon(TrayIconSpec spec) const;
  std::optional<TrayIcon> tray_by_id(std::string_view id) const;

  // The application configuration folder: the user's configuration folder joined with the
  // application identifier.
  std::expected<std::string, std::string> app_config_dir() const;

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<void> find_state(std::type_index type) const;
  const std::vector<std::shared_ptr<Plugin>>& plugins() const;
  std::shared_ptr<Core> core_;
};

using CommandHandler = std::function<void(const AppHandle&, Invocation)>;
using SetupStep = std::function<std::expected<void, std::string>(const AppHandle&)>;

class App;

// Collects everything before the application is built.
class Builder {
 public:
  Builder();
  // Registers shared state; a second value of one type is fatal.
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    manage_erased(std::type_index(typeid(T)), std::move(state), typeid(T).name());
    return *this;
  }
  Builder& plugin(std::shared_ptr<Plugin> plugin);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupStep step);
  // Builds the application on the given backend; the error text says what failed.
  std::expected<App, std::string> build(AppContext context, std::unique_ptr<Backend> backend);

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> state, const char* name);
  std::shared_ptr<Core> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }
  // Creates the windows of the window table, runs the set-up step, then runs the event loop on
  // the calling thread (the UI thread) until exit; returns the exit code.
  int run();

 private:
  std::shared_ptr<Core> core_;
};

// True for event names the shell accepts.
bool is_valid_event_name(std::string_view name);

}  // namespace mirelon_dalnik::shell
