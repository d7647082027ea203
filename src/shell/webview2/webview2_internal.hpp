#pragma once
// Pieces shared inside the WebView2 backend and its tests; nothing else includes this.
// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <WebView2.h>
// clang-format on

#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/windows/win32_text.hpp"
#include "shell/backend.hpp"
#include "shell/webview2/com.hpp"

namespace mirelon_dalnik::shell::webview2 {

// The pages' own origin in the webview: a host the resource filter (the origin and "*") answers
// from the page table, never the network. It stands for the shell's LOCAL_ORIGIN.
inline constexpr std::string_view PAGE_ORIGIN = "https://shell.localhost/";

// Jobs for the UI thread in strict FIFO order, carried by a private message to a message-only
// window: one job per message, so input and painting go on between jobs. While a job runs, a
// nested loop (a message box, a menu) dispatches the message without running a later job, so
// none can overtake or run inside an earlier one.
class UiQueue {
 public:
  // On the UI thread: the window belongs to the thread that makes it.
  static std::expected<std::unique_ptr<UiQueue>, std::string> create();
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;
  ~UiQueue();

  // Any thread.
  void post(std::function<void()> job);
  // Any thread: ends loop() with the code; the first request decides it.
  void quit(int code);
  // UI thread: runs `job` as if it were a posted job, so nothing posted runs inside it.
  void run_held(const std::function<void()>& job);
  // UI thread: dispatches messages until quit; returns its code.
  int loop();

 private:
  UiQueue() = default;
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void drain_one();
  void schedule_locked();

  HWND window_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;  // under mutex_
  bool scheduled_ = false;                  // under mutex_: a drain message is on its way
  bool running_ = false;                    // UI thread only
  std::atomic<bool> quit_requested_{false};
};

// The one WebView2 environment of the process, shared by every window.
struct Environment {
  enum class State { None, Creating, Ready, Failed };
  State state = State::None;
  Com<ICoreWebView2Environment> environment;
  // Windows waiting for the environment, called once it is ready.
  std::vector<std::function<void(ICoreWebView2Environment*)>> waiting;
  HMODULE loader = nullptr;
  std::wstring title;  // of the first window, for the messages of later failures
};

struct WindowState;

// What the backend and everything it made share; lives as long as any of them.
struct Runtime {
  std::unique_ptr<UiQueue> queue;
  std::thread::id ui_thread = std::this_thread::get_id();
  Environment environment;
  // Every window with a frame, for a new browser and for the end (UI thread only).
  std::vector<std::weak_ptr<WindowState>> windows;
  // Environments made again after the browser ended, since the last one that worked.
  int browser_restarts = 0;

  bool on_ui_thread() const { return ui_thread == std::this_thread::get_id(); }
  void on_ui(std::function<void()> job) {
    if (on_ui_thread())
      job();
    else
      queue->post(std::move(job));
  }
};

inline std::wstring wide(std::string_view text) { return platform::windows::to_wide(text).value_or(L""); }
inline std::string narrow(const wchar_t* text) { return text ? platform::windows::to_utf8(text).value_or("") : ""; }

// One window: its frame and, once the environment is ready, its webview. UI thread only.
struct WindowState {
  std::shared_ptr<Runtime> runtime;
  WindowDefinition definition;
  WindowHost* host = nullptr;
  PageSource page;
  HWND window = nullptr;  // null once destroyed
  HICON icon = nullptr;   // the window's, freed with it
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> view;
  // Each removes one event registration of the view.
  std::vector<std::function<void()>> registrations;
};

// The shell compares page URLs with its own origin; the pages' host here stands for it.
std::string shell_form(std::string url);
// Makes the window's webview in `environment`, then its scripts and its page.
void attach(const std::shared_ptr<WindowState>& state, ICoreWebView2Environment* environment);
// The webview's bounds: the window's client area.
void fit_view(WindowState& state);
// The webview: its event registrations removed, then closed, while the window still exists.
void release_view(WindowState& state);

// Window styles of a definition.
struct FrameStyle {
  DWORD style = 0;
  DWORD ex_style = 0;
};
FrameStyle frame_style(const WindowDefinition& definition);

// The outer rectangle a new window starts with: the definition's logical size at `dpi`, centred
// in the work area, or else at the bottom centre of it.
RECT initial_frame_rect(const WindowDefinition& definition, const RECT& work_area, UINT dpi);

// The window alone: its frame, placement, icon and events, shown when the definition says so,
// without any page yet.
std::expected<std::unique_ptr<NativeWindow>, std::string> create_frame(const std::shared_ptr<Runtime>& runtime,
                                                                       const WindowDefinition& definition,
                                                                       const Image& icon, PageSource page,
                                                                       WindowHost& host);

// The whole window: the environment (made with the first window; when the runtime is missing
// the user is told in a message box and this fails), the frame, and its webview with the page.
std::expected<std::unique_ptr<NativeWindow>, std::string> create_webview2_window(
    const std::shared_ptr<Runtime>& runtime, const WindowDefinition& definition, const Image& icon, PageSource page,
    WindowHost& host);

// Starts the environment with the first window. A missing loader or runtime is told to the user
// in a message box (titled `title`) and fails; a later failure of the creation itself is told
// the same way and ends the loop with the fatal exit code.
std::expected<void, std::string> start_environment(const std::shared_ptr<Runtime>& runtime, std::wstring_view title);
// The runtime failed after the start (making the environment or a window's webview): one line on
// standard error, the user told once, and the loop ends with the fatal exit code. A runtime that
// turns out to be missing ("file not found") is told as at the start.
void runtime_failed(const std::shared_ptr<Runtime>& runtime, std::string_view what, HRESULT result);
// The browser process ended: every webview is closed; a new environment is made and each window
// gets its webview and page again. A browser that keeps failing is tried a few times with a
// pause, then the user is told once and the program goes on without its windows' pages.
void restart_browser(const std::shared_ptr<Runtime>& runtime);
// Gives every window a webview again once the new environment is ready.
void reattach_windows(const std::shared_ptr<Runtime>& runtime);
// Each window's webview closed (its event registrations removed first) while the window still
// exists, then the window destroyed; for the end of the program (UI thread).
void end_windows(const std::shared_ptr<Runtime>& runtime);
// Runs `job` with the environment once it is ready (at once when it is); never after a failure.
void when_environment_ready(const std::shared_ptr<Runtime>& runtime,
                            std::function<void(ICoreWebView2Environment*)> job);

// The message box's text when the runtime is missing, for a program titled `title`.
std::wstring runtime_missing_message(std::wstring_view title);

}  // namespace mirelon_dalnik::shell::webview2
