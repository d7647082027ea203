#include "platform/windows/session_instance_win32.hpp"

#include <windows.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace mirelon_dalnik::platform {
namespace {

using Role = SessionInstance::Role;

// Each test has an identifier of its own: the window classes of one process are its own too.
std::string identifier() {
  return std::string("io.mirelon.dalnik-test.") + testing::UnitTest::GetInstance()->current_test_info()->name();
}

std::string outcome(const std::expected<SessionInstance, std::string>& claimed) {
  if (!claimed) return "error: " + claimed.error();
  switch (claimed->role) {
    case Role::First:
      return claimed->claim ? "first" : "first without a claim";
    case Role::Reached:
      return "reached";
    case Role::Unchecked:
      return "unchecked";
  }
  return "?";
}

std::string not_answered(std::string_view why) {
  return "error: the running Mirelon Dalnik did not answer: " + std::string(why);
}

// What a copy holds, made with plain Win32 calls apart from the code under test: the mutex, and
// a window of the copy's class that answers as told, or hangs. A start that becomes the copy
// finds the class registered and makes its own window with it, so the stand-in knows its own
// window by a property.
constexpr wchar_t STAND_IN[] = L"DalnikStandInCopy";

class StandInCopy {
 public:
  enum class Window { None, Answers, Ending, Hung };

  StandInCopy(const std::string& identifier, Window behaviour)
      : class_(instance_window_class(identifier)),
        show_message_(RegisterWindowMessageW(instance_show_message(identifier).c_str())),
        behaviour_(behaviour),
        mutex_(CreateMutexW(nullptr, FALSE, instance_mutex_name(identifier).c_str())),
        made_mutex_(mutex_ && GetLastError() != ERROR_ALREADY_EXISTS),
        release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~StandInCopy() {
    release_mutex();
    SetEvent(release_);
    if (thread_.joinable()) {
      PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
      thread_.join();
    }
    CloseHandle(release_);
  }

  bool holds_mutex() const { return made_mutex_; }

  void open_window() {
    std::promise<DWORD> made;
    auto thread = made.get_future();
    thread_ = std::thread([this, &made] { run(made); });
    thread_id_ = thread.get();
  }

  void release_mutex() {
    if (mutex_) CloseHandle(mutex_);
    mutex_ = nullptr;
  }

  int asked() const { return asked_; }

 private:
  void run(std::promise<DWORD>& made) {
    WNDCLASSW type{};
    type.lpfnWndProc = &StandInCopy::procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = class_.c_str();
    RegisterClassW(&type);
    HWND window =
        CreateWindowExW(0, class_.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, type.hInstance, nullptr);
    SetPropW(window, STAND_IN, this);
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // the queue, for the quit message
    made.set_value(GetCurrentThreadId());
    if (behaviour_ == Window::Hung) WaitForSingleObject(release_, INFINITE);
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    RemovePropW(window, STAND_IN);
    DestroyWindow(window);
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* copy = static_cast<StandInCopy*>(GetPropW(window, STAND_IN));
    if (copy && message == copy->show_message_) {
      ++copy->asked_;
      return copy->behaviour_ == Window::Answers ? INSTANCE_SHOWN : 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  std::wstring class_;
  UINT show_message_;
  Window behaviour_;
  HANDLE mutex_;
  bool made_mutex_;
  HANDLE release_;
  std::thread thread_;
  DWORD thread_id_ = 0;
  std::atomic<int> asked_{0};
};

TEST(Win32SessionInstance, ALaterStartReachesTheCopyUntilItEnds) {
  auto first = claim_win32_session_instance(identifier());
  ASSERT_EQ(outcome(first), "first");
  std::atomic<int> started_again{0};
  first->claim->on_started_again([&] { ++started_again; });

  EXPECT_EQ(outcome(claim_win32_session_instance(identifier())), "reached");
  EXPECT_EQ(outcome(claim_win32_session_instance(identifier())), "reached");
  EXPECT_EQ(started_again, 2);

  // The copy that ends gives the session up to the next start.
  first->claim.reset();
  EXPECT_EQ(outcome(claim_win32_session_instance(identifier())), "first");
}

// The uninstaller's request, as it sends it: refused while the copy has no handler yet (it is
// starting), then passed to the handler, until the copy ends.
TEST(Win32SessionInstance, TheQuitMessageReachesTheCopysHandler) {
  auto first = claim_win32_session_instance(identifier());
  ASSERT_EQ(outcome(first), "first");
  const std::wstring window_class = instance_window_class(identifier());
  HWND window = FindWindowExW(HWND_MESSAGE, nullptr, window_class.c_str(), nullptr);
  ASSERT_NE(window, nullptr);
  const UINT quit = RegisterWindowMessageW(instance_quit_message(identifier()).c_str());
  auto ask = [&] {
    DWORD_PTR answer = 0;
    EXPECT_TRUE(SendMessageTimeoutW(window, quit, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer));
    return static_cast<long>(answer);
  };
  EXPECT_EQ(ask(), 0);
  std::atomic<int> quits{0};
  first->claim->on_quit_asked([&] { ++quits; });
  EXPECT_EQ(ask(), INSTANCE_QUITTING);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(instance_quit_message("io.mirelon.dalnik"), L"io.mirelon.dalnik.quit");
}

// Made by the copy right after its mutex, the window may not be there yet when a start looks
// for it. Wine loads its window driver at a process's first window, which took longer than a
// start waits (seen once in CI): the test pays for that before the wait starts.
TEST(Win32SessionInstance, AStartWaitsForTheWindowOfACopyThatIsStarting) {
  if (HWND first = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr))
    DestroyWindow(first);
  StandInCopy copy(identifier(), StandInCopy::Window::Answers);
  ASSERT_TRUE(copy.holds_mutex());
  auto claimed = std::async(std::launch::async, [] { return claim_win32_session_instance(identifier()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  copy.open_window();
  EXPECT_EQ(outcome(claimed.get()), "reached");
  EXPECT_EQ(copy.asked(), 1);
}

// A copy that is ending answers so, and gives its mutex up: the start becomes the copy.
TEST(Win32SessionInstance, AStartTakesOverFromACopyThatIsEnding) {
  StandInCopy copy(identifier(), StandInCopy::Window::Ending);
  ASSERT_TRUE(copy.holds_mutex());
  copy.open_window();
  auto claimed = std::async(std::launch::async, [] { return claim_win32_session_instance(identifier()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  copy.release_mutex();
  EXPECT_EQ(outcome(claimed.get()), "first");
  EXPECT_GE(copy.asked(), 1);
}

// A copy runs (it holds the mutex) but cannot be reached: the start says why.
TEST(Win32SessionInstance, ACopyThatCannotBeReachedIsAnError) {
  const std::pair<StandInCopy::Window, std::string_view> cases[] = {
      {StandInCopy::Window::None, "its window is not there"},
      {StandInCopy::Window::Hung, "its window is not responding"},
      {StandInCopy::Window::Ending, "it is ending"},
  };
  for (auto [behaviour, why] : cases) {
    StandInCopy copy(identifier(), behaviour);
    ASSERT_TRUE(copy.holds_mutex());
    if (behaviour != StandInCopy::Window::None) copy.open_window();
    EXPECT_EQ(outcome(claim_win32_session_instance(identifier())), not_answered(why));
  }
}

}  // namespace
}  // namespace mirelon_dalnik::platform
