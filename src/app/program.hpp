#pragma once
// The program's start-up: everything main does, with its parts passed in so that the start-up
// order and its fatal stops can be exercised with other backends.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "platform/session_instance.hpp"
#include "shell/backend.hpp"
#include "shell/context.hpp"

namespace mirelon_dalnik::app {

inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
inline constexpr std::string_view RUNNING_COPY_LOG = "[dalnik] ";

struct ProgramParts {
  std::function<std::expected<net::HttpClient, std::string>()> build_http_client;
  std::function<shell::PageTable()> make_page_table;
  std::function<shell::AppContext(shell::PageTable)> build_app_context;
  std::function<std::unique_ptr<shell::Backend>()> make_backend;
  // The four plugin services, in the order they are added: updater, URL opener, launch at login,
  // global shortcuts.
  std::function<std::vector<std::shared_ptr<shell::Plugin>>()> make_plugins;
  // Where the desktop can tell: makes this start the session's one copy, or reaches the copy that
  // runs. Empty: every start runs.
  platform::ClaimSessionInstance claim_session_instance{};
};

// Runs the program; returns the event loop's exit code, or 0 at once when the start reached the
// session's running copy, which then shows its settings window.
int run_program(const ProgramParts& parts);

}  // namespace mirelon_dalnik::app
