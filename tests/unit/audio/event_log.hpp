#pragma once
// A headless application whose events are recorded as they are emitted, from any thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/headless/headless.hpp"
#include "shell/shell.hpp"

namespace mirelon_dalnik::audio::testing {

struct Event {
  std::string name;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

class EventLog {
 public:
  EventLog() : app_(make_app()) {}

  const shell::AppHandle& app() const { return app_; }

  // Starts recording `name`. The record outlives this log if a thread still emits.
  void listen(const std::string& name) {
    app_.listen(name, [shared = shared_, name](const std::string& payload) {
      {
        std::lock_guard lock(shared->mutex);
        shared->events.push_back({name, payload, std::chrono::steady_clock::now()});
      }
      shared->changed.notify_all();
    });
  }

  std::vector<Event> events() {
    std::lock_guard lock(shared_->mutex);
    return shared_->events;
  }

  std::vector<std::string> payloads(const std::string& name) {
    std::vector<std::string> result;
    for (auto& event : events())
      if (event.name == name) result.push_back(event.payload);
    return result;
  }

  // Waits until `done` holds for the events so far, or the time-out passes.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, timeout, [&] { return done(shared_->events); });
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
  };

  static shell::AppHandle make_app() {
    auto app = shell::Builder().build(shell::AppContext{}, std::make_unique<shell::headless::HeadlessBackend>());
    return app->handle();
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  shell::AppHandle app_;
};

}  // namespace mirelon_dalnik::audio::testing
