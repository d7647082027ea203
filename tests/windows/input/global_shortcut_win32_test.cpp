/*
 * Tests the Win32 shortcut backend through GlobalShortcutService, with a peer process as the other
 * program. SetUp starts the service with a notification callback, which appends each (accelerator,
 * state) pair to a list guarded by a mutex and wakes waiters, and with a job runner that runs each
 * job at once. Tests register through lock_registry(), drive the peer, then block in wait_for
 * until the expected number of notifications has arrived. The first test has the peer press and
 * release the combination. The second has the peer hold the hotkey, so registration fails until
 * the peer exits.
 */
#include "platform/windows/global_shortcut_win32.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "outcome.hpp"
#include "peer_process.hpp"

namespace mirelon_dalnik::platform {
namespace {

using testing_peer::error;
using testing_peer::outcome;
using testing_peer::PeerProcess;

// Generous: a loaded machine running Wine.
constexpr std::chrono::seconds NOTIFICATION_WAIT{60};

// A parse failure is recorded as a test failure, but a default Accelerator is still returned so
// the test can go on.
Accelerator parsed(std::string_view text) {
  auto accelerator = parse_accelerator(text);
  EXPECT_TRUE(accelerator.has_value()) << text;
  return accelerator.value_or(Accelerator{});
}

// The service on the Win32 backend; jobs for the UI thread run where they are posted, which is
// enough here.
class Win32ShortcutTest : public testing::Test {
 protected:
  void SetUp() override {
    service_.start(
        [this](const Accelerator& accelerator, ShortcutState state) {
          // The lock pairs with the one in wait_for, so the list change and the wakeup are seen
          // together.
          std::lock_guard lock(mutex_);
          notifications_.push_back({accelerator, state});
          changed_.notify_all();
        },
        [](std::function<void()> job) { job(); });
  }

  std::expected<void, std::string> register_shortcut(const Accelerator& accelerator) {
    return service_.lock_registry().register_shortcut(accelerator);
  }

  // Waits until `count` notifications have come.
  std::vector<std::pair<Accelerator, ShortcutState>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Returns when `count` is reached or NOTIFICATION_WAIT runs out; on a timeout the copy is
    // shorter, and the caller's size assertion catches that.
    changed_.wait_for(lock, NOTIFICATION_WAIT, [&] { return notifications_.size() >= count; });
    return notifications_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Accelerator, ShortcutState>> notifications_;
  GlobalShortcutService service_{make_win32_shortcut_backend()};
};

TEST_F(Win32ShortcutTest, PeersPressThenReleaseOfTheMainKey) {
  auto accelerator = parsed("ctrl+shift+f9");
  ASSERT_EQ(outcome(register_shortcut(accelerator)), "ok");

  // VK_CONTROL, VK_SHIFT, VK_F9.
  PeerProcess peer(L"keys");
  ASSERT_TRUE(peer.started());
  const std::pair<std::initializer_list<const char*>, ShortcutState> steps[] = {
      {{"down 11", "down 10", "down 78"}, ShortcutState::Pressed},
      {{"up 78", "up 10", "up 11"}, ShortcutState::Released},
  };
  // Each step sends its keys one at a time, each acknowledged with "sent", then waits for a
  // cumulative count: step 0 waits for 1 notification and step 1 for 2, so notifications[step] is
  // the newest one.
  for (std::size_t step = 0; step < std::size(steps); ++step) {
    for (const char* line : steps[step].first) {
      peer.write_line(line);
      ASSERT_EQ(peer.read_line(), "sent") << line;
    }
    auto notifications = wait_for(step + 1);
    ASSERT_EQ(notifications.size(), step + 1);
    EXPECT_EQ(notifications[step].first, accelerator);
    EXPECT_EQ(notifications[step].second, steps[step].second);
  }
  EXPECT_EQ(peer.finish(), 0u);
}

TEST_F(Win32ShortcutTest, CombinationHeldByPeerIsAlreadyRegistered) {
  // MOD_CONTROL | MOD_ALT, VK_F8.
  PeerProcess peer(L"hotkey-hold 3 77");
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.read_line(), "registered");

  auto accelerator = parsed("ctrl+alt+f8");
  // While the peer holds the combination, registration fails and the registry stays empty.
  EXPECT_EQ(outcome(register_shortcut(accelerator)), error("HotKey already registered: Ctrl+Alt+F8"));
  EXPECT_TRUE(service_.lock_registry().registered().empty());

  // finish() ends the peer's input; the peer then unregisters and exits, so the same registration
  // now succeeds.
  EXPECT_EQ(peer.finish(), 0u);
  EXPECT_EQ(outcome(register_shortcut(accelerator)), "ok");
}

}  // namespace
}  // namespace mirelon_dalnik::platform
