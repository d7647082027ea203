#pragma once
// The program's start-up: everything main does, with its parts passed in so that the start-up
// order and its fatal stops can be exercised with other backends.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "net/http.hpp"
#include "shell/backend.hpp"
#include "shell/context.hpp"

namespace mirelon_dalnik::app {

inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

struct ProgramParts {
  std::function<std::expected<net::HttpClient, std::string>()> build_http_client;
  std::function<shell::PageTable()> make_page_table;
  std::function<shell::AppContext(shell::PageTable)> build_app_context;
  std::function<std::unique_ptr<shell::Backend>()> make_backend;
  // The four plugin services, in the order they are added: updater, URL opener, launch at login,
  // global shortcuts.
  std::function<std::vector<std::shared_ptr<shell::Plugin>>()> make_plugins;
};

// Runs the program; returns only the event loop's exit code.
int run_program(const ProgramParts& parts);

}  // namespace mirelon_dalnik::app
