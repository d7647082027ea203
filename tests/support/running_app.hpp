#pragma once
// Runs a shell application on the headless backend, on a UI thread of its own, for one test.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "shell/headless/headless.hpp"

namespace mirelon_dalnik::testing {

// The program's two windows, as the window table defines them.
inline shell::AppContext two_window_context(std::string identifier = "io.example.test") {
  shell::AppContext context;
  context.config.identity.identifier = std::move(identifier);
  context.config.windows = {
      shell::WindowDefinition{.label = "main", .url = "settings.html", .width = 440, .height = 640, .center = true},
      shell::WindowDefinition{
          .label = "hud", .url = "hud.html", .width = 360, .height = 64, .focus = false, .visible = false}};
  return context;
}

class RunningApp {
 public:
  explicit RunningApp(shell::Builder builder = shell::Builder(), shell::AppContext context = two_window_context(),
                      shell::headless::Options options = {}) {
    auto backend = std::make_unique<shell::headless::HeadlessBackend>(std::move(options));
    backend_ = backend.get();
    auto app = builder.build(std::move(context), std::move(backend));
    EXPECT_TRUE(app.has_value());
    handle_.emplace(app->handle());
    loop_ = std::thread([app = std::move(*app), this]() mutable { exit_code_ = app.run(); });
    backend_->wait_started();
  }
  RunningApp(const RunningApp&) = delete;
  ~RunningApp() {
    if (loop_.joinable()) stop(0);
  }
  int stop(int code) {
    handle_->exit(code);
    loop_.join();
    return exit_code_;
  }
  // Waits for the UI loop to end by itself (an exit requested by the program).
  int wait() {
    loop_.join();
    return exit_code_;
  }
  shell::headless::HeadlessBackend& backend() { return *backend_; }
  const shell::AppHandle& app() { return *handle_; }

 private:
  shell::headless::HeadlessBackend* backend_ = nullptr;
  std::optional<shell::AppHandle> handle_;
  std::thread loop_;
  int exit_code_ = -1;
};

}  // namespace mirelon_dalnik::testing
