#include "base/fatal.hpp"
#include "platform/windows/win32_text.hpp"
#include "platform/windows/window_class.hpp"
#include "shell/webview2/webview2_internal.hpp"

namespace mirelon_dalnik::shell::webview2 {
namespace {

constexpr const wchar_t* QUEUE_CLASS = L"MirelonDalnikUiQueue";
// The private messages of the queue's window.
constexpr UINT DRAIN_MESSAGE = WM_APP + 0x40;
constexpr UINT QUIT_MESSAGE = WM_APP + 0x41;

}  // namespace

std::expected<std::unique_ptr<UiQueue>, std::string> UiQueue::create() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (auto registered = platform::windows::register_window_class(QUEUE_CLASS, &UiQueue::procedure); !registered)
    return std::unexpected("The UI queue's window class could not be registered: " + registered.error());
  std::unique_ptr<UiQueue> queue(new UiQueue());
  queue->window_ = CreateWindowExW(0, QUEUE_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, queue.get());
  if (!queue->window_)
    return std::unexpected("The UI queue's window could not be created: " +
                           platform::windows::system_error_text(GetLastError()));
  return queue;
}

UiQueue::~UiQueue() {
  if (window_) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

void UiQueue::schedule_locked() {
  if (scheduled_) return;
  // A failed post (a full message queue) leaves the flag clear, so the next post tries again.
  scheduled_ = PostMessageW(window_, DRAIN_MESSAGE, 0, 0) != 0;
}

void UiQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  schedule_locked();
}

void UiQueue::quit(int code) {
  if (quit_requested_.exchange(true)) return;
  // Through the window, so a quit asked for before the loop runs waits for it.
  PostMessageW(window_, QUIT_MESSAGE, static_cast<WPARAM>(code), 0);
}

void UiQueue::run_held(const std::function<void()>& job) {
  const bool outer = !running_;
  running_ = true;
  job();
  if (!outer) return;
  running_ = false;
  std::lock_guard lock(mutex_);
  // Drain messages that came while held were swallowed: ask for the next job anew.
  scheduled_ = false;
  if (!jobs_.empty()) schedule_locked();
}

void UiQueue::drain_one() {
  if (running_) return;  // a nested loop inside a job: the job's end asks again
  std::function<void()> job;
  {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) {
      scheduled_ = false;
      return;
    }
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  run_held(job);
}

int UiQueue::loop() {
  MSG message;
  int code = 0;
  for (;;) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == -1) fatal("UI message loop", platform::windows::system_error_text(GetLastError()));
    if (got == 0) {
      code = static_cast<int>(message.wParam);
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  quit_requested_ = false;
  return code;
}

LRESULT CALLBACK UiQueue::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* queue = reinterpret_cast<UiQueue*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (queue && message == DRAIN_MESSAGE) {
    queue->drain_one();
    return 0;
  }
  if (queue && message == QUIT_MESSAGE) {
    PostQuitMessage(static_cast<int>(wparam));
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace mirelon_dalnik::shell::webview2
