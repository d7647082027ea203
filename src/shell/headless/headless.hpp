#pragma once
// An in-process backend for tests: windows are records, the UI loop runs posted work in order on
// the thread that calls App::run, pages are replaced by recorded answers and events, and the tray
// records its pictures and can be "clicked".
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.hpp"

namespace mirelon_dalnik::shell::headless {

struct Answer {
  bool ok = false;
  std::string json_text;  // the reply, or the error as a JSON string
};

// What a test can see of one window; read it on the UI thread or after sync().
struct WindowRecord {
  WindowDefinition definition;
  bool visible = false;
  bool focused = false;
  PhysicalPosition position;
  PhysicalSize size;
  std::vector<std::string> init_scripts;
  std::vector<std::string> page_events;  // each event a page listener got, as {"event","id","payload"} JSON
  std::string url;                       // page URL as the bridge reports it
  std::vector<std::string> operations;   // "show", "hide", "focus", "move x,y" in order
};

struct TrayRecord {
  TrayIconSpec spec;
  Image icon;
  std::vector<Image> pictures;  // every picture set after creation, in order
  bool removed = false;
};

struct Options {
  std::optional<Monitor> monitor = Monitor{{0, 0}, {1920, 1080}, 1.0};
  std::string config_dir = "/tmp/headless-config";
  bool fail_config_dir = false;
  std::optional<std::string> fail_tray{};  // create_tray fails with this text
  // Told each operation as it is recorded (window label, operation), on the UI thread: how a
  // test in another process sees the windows.
  std::function<void(const std::string&, const std::string&)> on_operation{};
};

class HeadlessBackend : public Backend {
 public:
  explicit HeadlessBackend(Options options = {});
  ~HeadlessBackend() override;

  // Backend
  std::expected<std::unique_ptr<NativeWindow>, std::string> create_window(const WindowDefinition& definition,
                                                                          const Image& icon, PageSource page,
                                                                          WindowHost& host) override;
  std::expected<std::unique_ptr<NativeTray>, std::string> create_tray(
      const TrayIconSpec& spec, std::function<void(const std::string&)> on_menu) override;
  std::expected<std::string, std::string> user_config_dir() override;
  void post(std::function<void()> job) override;
  int run(std::function<void()> started) override;
  void quit(int code) override;

  // Test controls, callable from any thread.
  // Waits until the loop has run everything posted before this call.
  void sync();
  // A page call from window `label`: the answer arrives through the bridge.
  std::future<Answer> invoke(const std::string& label, const std::string& command,
                             nlohmann::json args = nlohmann::json::object());
  // A message text posted by the page of window `label` as it stands (answered like invoke's
  // calls, when it is one).
  void post_message(const std::string& label, std::string message);
  // The page of window `label` is replaced by a new document (a reload).
  void replace_page(const std::string& label);
  // A navigation the page of window `label` asks for: the host's decision.
  std::future<NavigationDecision> navigate(const std::string& label, std::string url, NavigationKind kind);
  // A close request on window `label`; true when a handler kept the window.
  bool request_close(const std::string& label);
  void click_menu(const std::string& tray_id, const std::string& item_id);
  // Runs `inspect` on the UI thread with the records and waits for it.
  void inspect(const std::function<void(const std::map<std::string, WindowRecord>&,
                                        const std::map<std::string, TrayRecord>&)>& inspect);
  WindowRecord window(const std::string& label);
  std::optional<TrayRecord> tray(const std::string& id);
  // Blocks until the loop runs (App::run has been called and set-up has finished).
  void wait_started();

 private:
  friend class HeadlessWindow;
  friend class HeadlessTray;
  struct Page;
  Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  bool started_ = false;
  std::condition_variable started_cv_;
  // UI-thread state
  std::map<std::string, WindowRecord> windows_;
  std::map<std::string, WindowHost*> hosts_;
  std::map<std::string, TrayRecord> trays_;
  std::map<std::string, std::function<void(const std::string&)>> menus_;
  std::map<std::uint64_t, std::promise<Answer>> pending_;
  std::uint64_t next_call_ = 1;
};

}  // namespace mirelon_dalnik::shell::headless
