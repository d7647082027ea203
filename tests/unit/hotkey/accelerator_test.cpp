/*
 * Checks parse_accelerator and accelerator_text together. A table of accepted texts gives each
 * one's parsed value and its canonical rendering, and a list holds texts that must be refused. A
 * round trip takes every rendering back to its accelerator, and a last test checks the wording of
 * the already-registered message. The helpers below build Key values by offset, so they rely on
 * the function keys, letters and digits each being consecutive enumerators.
 */
#include <gtest/gtest.h>

#include "platform/global_shortcut.hpp"

namespace mirelon_dalnik::platform {
namespace {

// Gives F1 plus n - 1, so function_key(9) is F1 + 8, which is F9. The tests use it only for n from
// 1 to 24, the range the parser accepts.
Key function_key(int n) { return static_cast<Key>(static_cast<int>(Key::F1) + n - 1); }
// Takes lowercase letters only: letter('z') is A + 25.
Key letter(char c) { return static_cast<Key>(static_cast<int>(Key::A) + (c - 'a')); }
Key digit(int n) { return static_cast<Key>(static_cast<int>(Key::Digit0) + n); }

constexpr Modifiers NONE{};
constexpr Modifiers CTRL{.ctrl = true};
constexpr Modifiers CTRL_SHIFT{.ctrl = true, .shift = true};

struct Accepted {
  std::string_view text;
  Accelerator expected;
  std::string_view rendering;
};

TEST(ParseAccelerator, AcceptsModifiersBeforeOneMainKeyInAnyCase) {
  const Accepted cases[] = {
      // The texts the program itself supplies.
      {"ctrl+space", {CTRL, Key::Space}, "Ctrl+Space"},
      {"ctrl+shift+space", {CTRL_SHIFT, Key::Space}, "Ctrl+Shift+Space"},
      {"f9", {NONE, function_key(9)}, "F9"},
      // Case does not matter.
      {"F9", {NONE, function_key(9)}, "F9"},
      {"Ctrl+Space", {CTRL, Key::Space}, "Ctrl+Space"},
      {"CTRL+SHIFT+SPACE", {CTRL_SHIFT, Key::Space}, "Ctrl+Shift+Space"},
      // Modifier names and their order among themselves.
      {"control+space", {CTRL, Key::Space}, "Ctrl+Space"},
      {"shift+ctrl+space", {CTRL_SHIFT, Key::Space}, "Ctrl+Shift+Space"},
      {"alt+super+a", {{.alt = true, .super = true}, letter('a')}, "Alt+Super+A"},
      {"Win+Z", {{.super = true}, letter('z')}, "Super+Z"},
      {"ctrl+alt+shift+super+0", {{true, true, true, true}, digit(0)}, "Ctrl+Shift+Alt+Super+0"},
      // Main keys.
      {"f1", {NONE, function_key(1)}, "F1"},
      {"shift+F24", {{.shift = true}, function_key(24)}, "Shift+F24"},
      {"ctrl+9", {CTRL, digit(9)}, "Ctrl+9"},
      {"ctrl+Return", {CTRL, Key::Enter}, "Ctrl+Enter"},
      {"esc", {NONE, Key::Escape}, "Escape"},
      {"ctrl+pageup", {CTRL, Key::PageUp}, "Ctrl+PageUp"},
      {"alt+left", {{.alt = true}, Key::Left}, "Alt+Left"},
      {"ctrl+-", {CTRL, Key::Minus}, "Ctrl+Minus"},
      {"ctrl+alt+delete", {{.ctrl = true, .alt = true}, Key::Delete}, "Ctrl+Alt+Delete"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    // The message after << is built only when the assertion fails, so error() is read only when
    // parsing gave no value.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
    // The rendering is canonical whatever the input: modifiers come in the order Ctrl, Shift, Alt,
    // Super, with fixed key names. For example, "shift+ctrl+space" and "CTRL+SHIFT+SPACE" both
    // render as "Ctrl+Shift+Space".
    EXPECT_EQ(accelerator_text(*parsed), c.rendering) << c.text;
  }
}

TEST(ParseAccelerator, RefusesTextsThatAreNoAccelerator) {
  const std::string_view refused[] = {
      "",       // empty
      "ctrl+",  // trailing plus
      "+",
      "+space",       // leading plus
      "ctrl++space",  // empty name between
      "space+ctrl",   // main key before a modifier
      "ctrl+space+shift",
      "ctrl",  // no main key
      "ctrl+shift",
      "ctrl+nope",        // unknown name
      "ctrl+a+b",         // two main keys
      "ctrl+ctrl+space",  // a modifier twice
      "ctrl+control+space",
      "f0",
      "f25",
      "f09",
      " ctrl+space",  // names are taken as they stand
      "ctrl + space",
      "ctrl+space ",
  };
  for (auto text : refused) {
    auto parsed = parse_accelerator(text);
    // The message is built only when the expectation fails, which is when parsing gave a value, so
    // *parsed holds one there.
    EXPECT_FALSE(parsed.has_value()) << '"' << text << "\" gave " << accelerator_text(*parsed);
  }
}

TEST(ParseAccelerator, EveryRenderingParsesBackToItsAccelerator) {
  // Walks every key up to Key::Pause with all 16 combinations of the four modifier flags. Bit 0 of
  // m sets the first field and bit 3 the fourth, so m = 5 sets the first and third.
  for (int k = 0; k <= static_cast<int>(Key::Pause); ++k) {
    for (int m = 0; m < 16; ++m) {
      Accelerator accelerator{{bool(m & 1), bool(m & 2), bool(m & 4), bool(m & 8)}, static_cast<Key>(k)};
      auto text = accelerator_text(accelerator);
      auto parsed = parse_accelerator(text);
      ASSERT_TRUE(parsed.has_value()) << text;
      EXPECT_EQ(*parsed, accelerator) << text;
    }
  }
}

TEST(ParseAccelerator, AnotherProgramsHoldIsReportedWithOurRendering) {
  // The message uses our rendering of the parsed accelerator, not the text that was given.
  EXPECT_EQ(already_registered_text(*parse_accelerator("ctrl+shift+space")),
            "HotKey already registered: Ctrl+Shift+Space");
}

}  // namespace
}  // namespace mirelon_dalnik::platform
