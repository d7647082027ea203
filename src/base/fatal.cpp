/*
 * Writes fatal texts to standard error. It compares the caller's thread id with the one
 * mark_ui_thread stored to choose between ending the process and unwinding the thread.
 */
#include "base/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace mirelon_dalnik {
namespace {
std::thread::id ui_thread_id;

void write_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}
}  // namespace

void mark_ui_thread() { ui_thread_id = std::this_thread::get_id(); }

// A default id matches no thread, so before mark_ui_thread runs every caller counts as off the UI
// thread.
bool on_ui_thread() { return std::this_thread::get_id() == ui_thread_id; }

void fatal(std::string_view expectation, std::string_view cause) {
  std::string text(expectation);
  text += ": ";
  text += cause;
  if (on_ui_thread()) fatal_exit(text);
  write_line(text);
  throw FatalStop{};
}

void fatal_exit(std::string_view line) {
  write_line(line);
  std::_Exit(FATAL_EXIT_CODE);
}

}  // namespace mirelon_dalnik
