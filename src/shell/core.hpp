#pragma once
// The record that every handle of one application shares (its registered parts, its windows,
// tray icons and listeners behind one lock, the UI thread's job queue), and each window's entry
// in it, which takes what its native window reports. Used inside the shell only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/fatal.hpp"
#include "shell/backend.hpp"
#include "shell/navigation.hpp"
#include "shell/shell.hpp"

namespace mirelon_dalnik::shell {

struct PageListener {
  std::string window_label;
  std::string event;
  std::uint64_t handler = 0;
  std::uint64_t event_id = 0;
};

class WindowEntry;

class Core : public std::enable_shared_from_this<Core> {
 public:
  // Set before build; read-only afterwards.
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::shared_ptr<Plugin>> plugins;
  CommandHandler invoke_handler;
  SetupStep setup;
  AppContext context;
  std::unique_ptr<Backend> backend;

  // Every job for the UI thread goes through here, so that a request made on the UI thread can
  // tell whether earlier ones still wait for it.
  void post(std::function<void()> job) {
    queued.fetch_add(1);
    backend->post([this, job = std::move(job)] {  // the backend, and so its queue, dies with this
      queued.fetch_sub(1);
      job();
    });
  }
  // On the UI thread: a request may be carried out at once only when none made before it waits.
  bool may_run_now() const { return on_ui_thread() && queued.load() == 0; }

  std::mutex mutex;  // guards everything below
  std::vector<std::shared_ptr<WindowEntry>> windows;
  std::map<std::string, std::shared_ptr<NativeTray>, std::less<>> trays;
  std::vector<PageListener> page_listeners;
  std::multimap<std::string, std::function<void(const std::string&)>, std::less<>> local_listeners;
  std::uint64_t next_event_id = 1;

 private:
  std::atomic<std::size_t> queued{0};

 public:
  std::shared_ptr<WindowEntry> find_window(std::string_view label);
  // `sender_url`: the URL of the document that sent the message, where the backend knows it.
  void route(const std::shared_ptr<WindowEntry>& window, const std::string& message,
             const std::optional<std::string>& sender_url);
  void open_externally(const std::string& label, std::string_view url);
  void drop_page_listeners(const std::string& label);
  void handle_event_plugin(const std::string& label, std::string_view operation, const Invocation& call);
  void create_windows();
};

class WindowEntry : public WindowHost {
 public:
  WindowEntry(std::weak_ptr<Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

  bool on_close_requested() override {
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    dispatch(event);
    return event.close_prevented;
  }
  void on_event(WindowEvent::Kind kind) override {
    WindowEvent event{kind};
    dispatch(event);
  }
  void on_page_message(const std::string& message) override { deliver(message, std::nullopt); }
  void on_top_page_message(const std::string& message, const std::string& page_url) override {
    deliver(message, page_url);
  }
  NavigationDecision on_navigation(const NavigationRequest& request) override {
    auto core = core_.lock();
    if (!core) return NavigationDecision::Refuse;
    auto decision = decide_navigation(core->context.permissions, label_, LOCAL_ORIGIN, request);
    if (decision == NavigationDecision::OpenExternally) core->open_externally(label_, request.url);
    return decision;
  }
  void on_page_gone() override {
    page.fetch_add(1);
    if (auto core = core_.lock()) core->drop_page_listeners(label_);
  }

  void add_handler(std::function<void(WindowEvent&)> handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
  }

  const std::string& label() const { return label_; }
  std::shared_ptr<NativeWindow> native;
  // Counts the documents the window has shown; a call is answered only in the document that made
  // it, since a new document numbers its calls from 1 again.
  std::atomic<std::uint64_t> page{0};

 private:
  void deliver(const std::string& message, const std::optional<std::string>& sender_url) {
    if (auto core = core_.lock()) {
      std::shared_ptr<WindowEntry> self;
      if ((self = core->find_window(label_))) core->route(self, message, sender_url);
    }
  }

  void dispatch(WindowEvent& event) {
    std::vector<std::function<void(WindowEvent&)>> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers = handlers_;
    }
    for (auto& handler : handlers) handler(event);
  }

  std::weak_ptr<Core> core_;
  std::string label_;
  std::mutex mutex_;
  std::vector<std::function<void(WindowEvent&)>> handlers_;
};

}  // namespace mirelon_dalnik::shell
