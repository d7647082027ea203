/*
 * Runs windows and tray icons with no display: each native object records its operations into maps
 * on the backend, keyed by window label or tray id. Every change happens on the thread inside
 * run(), which drains a job queue until quit is called and the queue is empty. The driving methods
 * (invoke, navigate, request_close, click_menu, post_message) post jobs and either return futures
 * or block for the answer. inspect, window and tray read records by posting a job and waiting, so
 * they see the effects of every earlier job, and all blocking calls need run to be active.
 */
#include "shell/headless/headless.hpp"

#include "json/json.hpp"

namespace mirelon_dalnik::shell::headless {

class HeadlessWindow : public NativeWindow {
 public:
  // Holds the backend by reference; every call reaches its WindowRecord in backend_.windows_, so
  // the backend must outlive the window.
  HeadlessWindow(HeadlessBackend& backend, std::string label) : backend_(backend), label_(std::move(label)) {}

  Result show() override {
    auto& w = record();
    w.visible = true;
    note(w, "show");
    return {};
  }
  Result hide() override {
    auto& w = record();
    w.visible = false;
    // Hiding also drops focus.
    w.focused = false;
    note(w, "hide");
    return {};
  }
  Result set_focus() override {
    auto& w = record();
    w.focused = true;
    note(w, "focus");
    return {};
  }
  Result set_position(PhysicalPosition position) override {
    auto& w = record();
    w.position = position;
    note(w, "move " + std::to_string(position.x) + "," + std::to_string(position.y));
    return {};
  }
  std::expected<std::optional<Monitor>, std::string> current_monitor() override { return backend_.options_.monitor; }
  std::expected<PhysicalSize, std::string> outer_size() override { return record().size; }
  bool is_visible() override { return record().visible; }
  void evaluate_script(const std::string&) override {}
  void deliver_answer(std::uint64_t id, bool ok, const std::string& json_text) override {
    // Fulfils the promise that invoke stored under this id, then erases it; an unknown or already
    // answered id is ignored.
    auto it = backend_.pending_.find(id);
    if (it == backend_.pending_.end()) return;
    it->second.set_value(Answer{ok, json_text});
    backend_.pending_.erase(it);
  }
  void deliver_event(std::uint64_t, const std::string& event_json) override {
    record().page_events.push_back(event_json);
  }
  std::string current_url() override { return record().url; }

 private:
  // at throws when the label has no record.
  WindowRecord& record() { return backend_.windows_.at(label_); }
  void note(WindowRecord& w, std::string operation) {
    // The observer sees the operation before it is appended to the record's log.
    if (backend_.options_.on_operation) backend_.options_.on_operation(label_, operation);
    w.operations.push_back(std::move(operation));
  }
  HeadlessBackend& backend_;
  std::string label_;
};

class HeadlessTray : public NativeTray {
 public:
  HeadlessTray(HeadlessBackend& backend, std::string id) : backend_(backend), id_(std::move(id)) {}
  Result set_icon(const Image& icon) override {
    auto& t = backend_.trays_.at(id_);
    t.icon = icon;
    // icon holds the latest picture, and pictures holds every one set, in order.
    t.pictures.push_back(icon);
    return {};
  }
  // Only marks the record, which stays in trays_ for inspection.
  void remove() override { backend_.trays_.at(id_).removed = true; }

 private:
  HeadlessBackend& backend_;
  std::string id_;
};

HeadlessBackend::HeadlessBackend(Options options) : options_(std::move(options)) {}
HeadlessBackend::~HeadlessBackend() = default;

std::expected<std::unique_ptr<NativeWindow>, std::string> HeadlessBackend::create_window(
    const WindowDefinition& definition, const Image&, PageSource page, WindowHost& host) {
  WindowRecord record;
  record.definition = definition;
  record.visible = definition.visible;
  record.focused = definition.visible && definition.focus;
  // Logical size times the monitor scale: 800 by 600 at scale 1.5 gives 1200 by 900; with no
  // monitor the scale is 1.
  double scale = options_.monitor ? options_.monitor->scale_factor : 1.0;
  record.size = {static_cast<std::uint32_t>(definition.width * scale),
                 static_cast<std::uint32_t>(definition.height * scale)};
  if (definition.center && options_.monitor) {
    const auto& m = *options_.monitor;
    // Signed arithmetic, so a window larger than the monitor gets a negative offset; a 1200-wide
    // window on a 1920-wide monitor at x 0 lands at x 360.
    record.position = {
        m.position.x + (static_cast<std::int32_t>(m.size.width) - static_cast<std::int32_t>(record.size.width)) / 2,
        m.position.y + (static_cast<std::int32_t>(m.size.height) - static_cast<std::int32_t>(record.size.height)) / 2};
  }
  record.init_scripts = std::move(page.init_scripts);
  record.url = std::string(LOCAL_ORIGIN) + page.url_path;
  // A second window with the same label replaces the first record and host; host is kept as a raw
  // pointer.
  windows_[definition.label] = std::move(record);
  hosts_[definition.label] = &host;
  return std::make_unique<HeadlessWindow>(*this, definition.label);
}

std::expected<std::unique_ptr<NativeTray>, std::string> HeadlessBackend::create_tray(
    const TrayIconSpec& spec, std::function<void(const std::string&)> on_menu) {
  if (options_.fail_tray) return std::unexpected(*options_.fail_tray);
  // Fields are the spec, the current icon, the picture history and the removed flag.
  trays_[spec.id] = TrayRecord{spec, spec.icon, {}, false};
  // Kept for click_menu.
  menus_[spec.id] = std::move(on_menu);
  return std::make_unique<HeadlessTray>(*this, spec.id);
}

std::expected<std::string, std::string> HeadlessBackend::user_config_dir() {
  if (options_.fail_config_dir) return std::unexpected("no configuration folder");
  return options_.config_dir;
}

void HeadlessBackend::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

int HeadlessBackend::run(std::function<void()> started) {
  // started runs before the flag is set, so wait_started returns only after it has finished.
  started();
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  started_cv_.notify_all();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // Queued jobs are drained before an exit code ends the loop.
      wake_.wait(lock, [&] { return !queue_.empty() || exit_code_; });
      if (queue_.empty()) return *exit_code_;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

void HeadlessBackend::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first exit code wins.
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_one();
}

void HeadlessBackend::wait_started() {
  std::unique_lock lock(mutex_);
  started_cv_.wait(lock, [&] { return started_; });
}

// Returns once every job posted before it has run; called from the run thread it would wait on
// itself.
void HeadlessBackend::sync() {
  std::promise<void> done;
  auto future = done.get_future();
  post([&] { done.set_value(); });
  future.wait();
}

std::future<Answer> HeadlessBackend::invoke(const std::string& label, const std::string& command, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  post([this, label, command, args = std::move(args), promise] {
    auto host = hosts_.find(label);
    if (host == hosts_.end()) {
      // A missing window is answered at once, with a quoted JSON string as the error.
      promise->set_value(Answer{false, json::quote("no window " + label)});
      return;
    }
    // Call ids come from next_call_, which only the run thread touches; the message looks like
    // {"id":0,"cmd":...,"args":...}.
    std::uint64_t id = next_call_++;
    pending_.emplace(id, std::move(*promise));
    nlohmann::json message = {{"id", id}, {"cmd", command}, {"args", args}};
    host->second->on_page_message(message.dump());
  });
  return future;
}

void HeadlessBackend::post_message(const std::string& label, std::string message) {
  post([this, label, message = std::move(message)] {
    if (auto host = hosts_.find(label); host != hosts_.end()) host->second->on_page_message(message);
  });
}

void HeadlessBackend::replace_page(const std::string& label) {
  post([this, label] {
    if (auto host = hosts_.find(label); host != hosts_.end()) host->second->on_page_gone();
  });
}

std::future<NavigationDecision> HeadlessBackend::navigate(const std::string& label, std::string url,
                                                          NavigationKind kind) {
  auto decision = std::make_shared<std::promise<NavigationDecision>>();
  auto future = decision->get_future();
  post([this, label, url = std::move(url), kind, decision] {
    auto host = hosts_.find(label);
    // A missing window refuses the navigation.
    decision->set_value(host == hosts_.end() ? NavigationDecision::Refuse
                                             : host->second->on_navigation({url, kind, true}));
  });
  return future;
}

bool HeadlessBackend::request_close(const std::string& label) {
  std::promise<bool> kept;
  auto future = kept.get_future();
  post([&] {
    auto host = hosts_.find(label);
    // Returns whether the host prevented the close; with no host it returns false and nothing
    // changes, otherwise an allowed close hides the window.
    bool prevented = host != hosts_.end() && host->second->on_close_requested();
    if (host != hosts_.end() && !prevented) windows_[label].visible = false;
    kept.set_value(prevented);
  });
  return future.get();
}

void HeadlessBackend::click_menu(const std::string& tray_id, const std::string& item_id) {
  post([this, tray_id, item_id] {
    // Calls the handler given to create_tray for that tray id, on the run thread.
    if (auto it = menus_.find(tray_id); it != menus_.end()) it->second(item_id);
  });
}

void HeadlessBackend::inspect(const std::function<void(const std::map<std::string, WindowRecord>&,
                                                       const std::map<std::string, TrayRecord>&)>& inspect) {
  std::promise<void> done;
  auto future = done.get_future();
  // The callback runs on the run thread while the caller waits, so it sees the effect of every
  // earlier job.
  post([&] {
    inspect(windows_, trays_);
    done.set_value();
  });
  future.wait();
}

WindowRecord HeadlessBackend::window(const std::string& label) {
  // A missing label yields a default-built record.
  WindowRecord copy;
  inspect([&](const auto& windows, const auto&) {
    if (auto it = windows.find(label); it != windows.end()) copy = it->second;
  });
  return copy;
}

std::optional<TrayRecord> HeadlessBackend::tray(const std::string& id) {
  // Empty when the id was never created.
  std::optional<TrayRecord> copy;
  inspect([&](const auto&, const auto& trays) {
    if (auto it = trays.find(id); it != trays.end()) copy = it->second;
  });
  return copy;
}

}  // namespace mirelon_dalnik::shell::headless
