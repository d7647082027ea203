#pragma once
// Fatal stops: a broken invariant, never a user error. On the UI thread the process ends with
// FATAL_EXIT_CODE; on any other thread only that thread (or async task) ends.
#include <string_view>

namespace mirelon_dalnik {

inline constexpr int FATAL_EXIT_CODE = 101;

// Thrown off the UI thread to unwind the current thread or task; the entry points of
// spawn_thread and spawn_task catch it and end quietly, the text already written.
struct FatalStop {};

// Marks the calling thread as the UI thread (main calls it first thing).
void mark_ui_thread();
bool on_ui_thread();

// Writes "expectation: cause" to standard error, then ends the process (UI thread) or throws
// FatalStop (any other thread).
[[noreturn]] void fatal(std::string_view expectation, std::string_view cause);

// Writes one line to standard error and ends the process with FATAL_EXIT_CODE at once, whatever
// the thread: for failures before the shell runs, where nothing is worth cleaning up.
[[noreturn]] void fatal_exit(std::string_view line);

}  // namespace mirelon_dalnik
