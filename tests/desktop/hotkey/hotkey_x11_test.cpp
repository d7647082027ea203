// The X11 hotkey backend on a real X server (run inside tests/desktop/session.py): grabs on the
// root window, presses from xdotool, key state from the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/hotkey.hpp"
#include "hotkey_recorder.hpp"
#include "platform/linux/global_shortcut_x11.hpp"
#include "running_app.hpp"

namespace mirelon_dalnik::app {
namespace {

using platform::Accelerator;
using platform::ShortcutState;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

void xdotool(const std::string& arguments) { ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments; }

class X11Hotkey : public ::testing::Test {
 protected:
  X11Hotkey() {
    shell::Builder builder;
    builder.plugin(make_global_shortcut_plugin(backend, testing::recording_handler(recorder)));
    running.emplace(std::move(builder));
  }

  std::expected<void, std::string> apply(std::string_view text) {
    return testing::on_ui(running->app(), [&] { return apply_hotkey(running->app(), text); });
  }

  // Every press the server sent so far has been read by the backend and handled on the UI thread.
  void settle() {
    // Two round trips through the backend's thread: events read during the first are handled
    // before the second runs.
    (void)backend->is_key_down(platform::Key::Space);
    (void)backend->is_key_down(platform::Key::Space);
    testing::on_ui(running->app(), [] {});
  }

  std::shared_ptr<platform::ShortcutBackend> backend = platform::make_x11_shortcut_backend();
  std::shared_ptr<testing::HotkeyRecorder> recorder = std::make_shared<testing::HotkeyRecorder>();
  std::optional<testing::RunningApp> running;
};

TEST_F(X11Hotkey, HoldingTheCombinationGivesOnePressAndOneRelease) {
  ASSERT_TRUE(apply("ctrl+space").has_value());
  xdotool("keydown ctrl+space");
  ASSERT_TRUE(recorder->wait_for_size(1));
  // Held past the server's auto-repeat delay, so that Space repeats.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(backend->is_key_down(platform::Key::Escape));
  EXPECT_TRUE(backend->is_key_down(platform::Key::Space));
  xdotool("keyup ctrl+space");
  ASSERT_TRUE(recorder->wait_for_size(2));
  settle();
  EXPECT_THAT(recorder->entries(), ElementsAre("press Ctrl+Space on ui", "release Ctrl+Space off ui"));
}

TEST_F(X11Hotkey, ReleasingCtrlFirstDeliversNothingUntilSpaceGoesUp) {
  ASSERT_TRUE(apply("ctrl+space").has_value());
  xdotool("keydown ctrl+space");
  ASSERT_TRUE(recorder->wait_for_size(1));
  xdotool("keyup ctrl");
  // A bounded look over several polls: only the main key's release counts.
  EXPECT_FALSE(recorder->wait_for_size(2, 300ms));
  xdotool("keyup space");
  ASSERT_TRUE(recorder->wait_for_size(2));
  EXPECT_THAT(recorder->entries(), ElementsAre("press Ctrl+Space on ui", "release Ctrl+Space off ui"));
}

// Scroll Lock as a locking modifier (Mod3), as a keyboard layout may map it; undone at the end,
// since the cases share one server.
struct ScrollLockMapped {
  explicit ScrollLockMapped(bool on) : on_(on) { xmodmap(on_ ? "add mod3 = Scroll_Lock" : ""); }
  ~ScrollLockMapped() {
    if (on_) xmodmap("remove mod3 = Scroll_Lock");
  }
  static void xmodmap(const std::string& expression) {
    if (!expression.empty()) ASSERT_EQ(std::system(("xmodmap -e '" + expression + "'").c_str()), 0) << expression;
  }
  bool on_;
};

TEST_F(X11Hotkey, TheCombinationFiresWhateverTheLockKeys) {
  // Mapped before the hotkey is registered, and after it.
  for (bool map_first : {true, false}) {
    recorder->clear();
    std::optional<ScrollLockMapped> mapped;
    if (map_first) mapped.emplace(true);
    ASSERT_TRUE(apply("ctrl+shift+space").has_value());
    if (!map_first) mapped.emplace(true);
    std::size_t expected = 0;
    // Each step toggles one lock: none, Num, Num+Caps, Num+Caps+Scroll, Caps+Scroll, Scroll.
    for (auto lock : {"", "Num_Lock", "Caps_Lock", "Scroll_Lock", "Num_Lock", "Caps_Lock"}) {
      if (*lock) xdotool(std::string("key ") + lock);
      xdotool("keydown ctrl+shift+space");
      bool pressed = recorder->wait_for_size(++expected, 2s);
      // Let go even after a failure: a key left down would hang the cases after this one.
      xdotool("keyup ctrl+shift+space");
      ASSERT_TRUE(pressed) << lock << (map_first ? "" : ", mapped after the grab");
      ASSERT_TRUE(recorder->wait_for_size(++expected)) << lock;
    }
    xdotool("key Scroll_Lock");
    settle();
    EXPECT_EQ(recorder->entries().size(), 12u);
  }
}

TEST_F(X11Hotkey, ACombinationHeldByAnotherClientIsAlreadyRegistered) {
  ASSERT_TRUE(apply("ctrl+space").has_value());

  // A second program: its own service on its own connection.
  platform::GlobalShortcutService other(platform::make_x11_shortcut_backend());
  other.start([](const Accelerator&, ShortcutState) {}, [](std::function<void()>) {});
  auto refused = other.lock_registry().register_shortcut(*platform::parse_accelerator("ctrl+space"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "HotKey already registered: Ctrl+Space");
  EXPECT_TRUE(other.lock_registry().registered().empty());

  // Our grab is untouched by the refusal.
  xdotool("key ctrl+space");
  ASSERT_TRUE(recorder->wait_for_size(2));

  // Once we let go of it, the other program gets it: the refused attempt left nothing behind.
  ASSERT_TRUE(apply("f9").has_value());
  EXPECT_TRUE(other.lock_registry().register_shortcut(*platform::parse_accelerator("ctrl+space")).has_value());
  auto ours = apply("ctrl+space");
  ASSERT_FALSE(ours.has_value());
  EXPECT_EQ(ours.error(), "HotKey already registered: Ctrl+Space");
  // The refused change gave us F9 back.
  xdotool("key F9");
  EXPECT_TRUE(recorder->wait_for_entry("press F9 on ui"));
}

}  // namespace
}  // namespace mirelon_dalnik::app
