#pragma once
// What a backend supplies to the shell: native windows with a page and its bridge, native tray
// icons, and the UI thread's loop. Every method except post() and quit() is called on the UI
// thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/navigation.hpp"
#include "shell/shell.hpp"

namespace mirelon_dalnik::shell {

// What a native window reports back to the shell (called on the UI thread).
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // A close request (close button, Alt+F4, window menu); true keeps the window.
  virtual bool on_close_requested() = 0;
  virtual void on_event(WindowEvent::Kind kind) = 0;
  // One message from the page's bridge: the JSON text the bridge script posted.
  virtual void on_page_message(const std::string& message) = 0;
  // The same, where the backend knows the message came from the window's top document and that
  // document's URL: the access check then goes by the sender, not by what the window shows now.
  // Messages from any other frame never reach the host.
  virtual void on_top_page_message(const std::string& message, const std::string& /*page_url*/) {
    on_page_message(message);
  }
  // A navigation, new window or download the page or the user asked for; the backend carries out
  // Load and drops the others. For OpenExternally the host has handed the URL to the URL opener.
  virtual NavigationDecision on_navigation(const NavigationRequest& request) = 0;
  // The page's document went away (a reload, a navigation, an ended web process): what it
  // registered goes with it.
  virtual void on_page_gone() {}
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual Result show() = 0;
  virtual Result hide() = 0;
  virtual Result set_focus() = 0;
  virtual Result set_position(PhysicalPosition position) = 0;
  virtual std::expected<std::optional<Monitor>, std::string> current_monitor() = 0;
  virtual std::expected<PhysicalSize, std::string> outer_size() = 0;
  virtual bool is_visible() = 0;
  // Runs a script in the window's page (the bridge's answers and events).
  virtual void evaluate_script(const std::string& script) = 0;
  // The bridge's answer to call `id` and an event for a page listener; the shell's default runs
  // the matching script of its page bridge through evaluate_script.
  virtual void deliver_answer(std::uint64_t id, bool ok, const std::string& json_text);
  virtual void deliver_event(std::uint64_t handler, const std::string& event_json);
  // The URL of the page now shown; a page outside the shell's own origin gets no grants.
  virtual std::string current_url() { return {}; }
};

class NativeTray {
 public:
  virtual ~NativeTray() = default;
  virtual Result set_icon(const Image& icon) = 0;
  virtual void remove() = 0;
};

// What the shell gives a backend to build a window's page.
struct PageSource {
  std::string url_path;                                                    // "settings.html"
  std::function<std::optional<std::string>(const std::string& key)> load;  // key "/settings.html"
  // The Content-Security-Policy header for a page key; none: no header.
  std::function<std::optional<std::string>(const std::string& key)> content_policy;
  std::vector<std::string> init_scripts;  // in order, run at document start, top frame only
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::expected<std::unique_ptr<NativeWindow>, std::string> create_window(const WindowDefinition& definition,
                                                                                  const Image& icon, PageSource page,
                                                                                  WindowHost& host) = 0;
  // on_menu is called on the UI thread with the id of the chosen item.
  virtual std::expected<std::unique_ptr<NativeTray>, std::string> create_tray(
      const TrayIconSpec& spec, std::function<void(const std::string& item_id)> on_menu) = 0;
  // The roaming configuration folder of the user (without the application identifier).
  virtual std::expected<std::string, std::string> user_config_dir() = 0;
  // Any thread: run `job` on the UI thread after everything posted before it.
  virtual void post(std::function<void()> job) = 0;
  // Runs the loop on the calling thread; `started` runs first, inside the loop. Returns the code
  // given to quit.
  virtual int run(std::function<void()> started) = 0;
  // Any thread: ends the loop with the exit code.
  virtual void quit(int code) = 0;
  // Any thread, just before the process ends without the loop's end (the update step): each
  // window's webview is closed and the window destroyed.
  virtual void end_windows() {}
};

}  // namespace mirelon_dalnik::shell
