#pragma once
// Scripted key input for tests: a keyboard layout given as a table, calls to the system that are
// refused on demand, and a record of every call. Backends made by one FakeKeyboard share it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "platform/key_input.hpp"

namespace mirelon_dalnik::platform {

class FakeKeyboard {
 public:
  // Each character's key code; a character mapped to none has a key without a code.
  using Layout = std::map<char32_t, std::optional<std::uint32_t>>;
  // The key of "v" on a US layout.
  static constexpr std::uint32_t V_KEY = 55;

  // `record` gets one line per call to the system, e.g. "keys: control down" or
  // "keys: 55 down, 55 up", with " (refused)" appended to a refused call.
  explicit FakeKeyboard(std::function<void(std::string)> record = {});

  void set_layout(Layout layout);
  // The `call`th call to the system (counted from 1 across all backends) is refused.
  void refuse_call(int call);
  // The factory fails with `text` while set.
  void set_unavailable(std::optional<std::string> text);

  KeyInputFactory factory();
  // The accepted events, in order.
  std::vector<KeyEvent> accepted();

 private:
  struct State {
    Layout layout{{U'v', V_KEY}};
    std::optional<int> refused_call;
    std::optional<std::string> unavailable;
    int calls = 0;
    std::vector<KeyEvent> accepted;
    std::function<void(std::string)> record;
  };
  class Backend;
  std::shared_ptr<Guarded<State>> state_;
};

}  // namespace mirelon_dalnik::platform
