/*
 * The FakeKeyboard and every Backend its factory builds share one guarded state: the layout from
 * characters to keys, a count of send calls, the call number to refuse, the accepted events and
 * the recorder. The factory checks the unavailability text on each call and builds no backend
 * while one is set. send_key_events builds its log line first, counts and stores under the lock,
 * and calls the recorder after releasing it.
 */
#include "platform/fake/key_input_fake.hpp"

#include <utility>

namespace mirelon_dalnik::platform {
namespace {

// Virtual keys are logged as "control" without their code; layout keys by code, e.g. code 65 going
// down gives "65 down".
std::string describe(const KeyEvent& event) {
  std::string text = std::holds_alternative<VirtualKey>(event.key)
                         ? std::string("control")
                         : std::to_string(std::get<LayoutKey>(event.key).code);
  return text + (event.down ? " down" : " up");
}

}  // namespace

class FakeKeyboard::Backend : public KeyInputBackend {
 public:
  explicit Backend(std::shared_ptr<Guarded<State>> state) : state_(std::move(state)) {}

  std::expected<LayoutKey, std::string> key_for_character(char32_t character) override {
    auto state = state_->lock_checked("fake keyboard");
    auto found = state->layout.find(character);
    // A character missing from the layout fails with the invalid-input error; one present but
    // mapped to no key fails with the mapping error.
    if (found == state->layout.end()) return std::unexpected(invalid_input_error());
    if (!found->second) return std::unexpected(key_mapping_error());
    return LayoutKey{*found->second};
  }

  std::expected<void, std::string> send_key_events(std::span<const KeyEvent> events) override {
    std::string line = "keys: ";
    for (std::size_t i = 0; i < events.size(); ++i) line += (i ? ", " : "") + describe(events[i]);
    std::function<void(std::string)> record;
    bool refused;
    {
      auto state = state_->lock_checked("fake keyboard");
      // Calls are numbered from 1 across all backends sharing this state; only the call whose
      // number equals refused_call fails, e.g. refuse_call(2) refuses the second batch and accepts
      // the third. A refused batch adds none of its events.
      refused = ++state->calls == state->refused_call;
      if (!refused) state->accepted.insert(state->accepted.end(), events.begin(), events.end());
      record = state->record;
    }
    if (record) record(refused ? line + " (refused)" : line);
    if (refused) return std::unexpected(input_not_sent_error());
    return {};
  }

 private:
  std::shared_ptr<Guarded<State>> state_;
};

FakeKeyboard::FakeKeyboard(std::function<void(std::string)> record) : state_(std::make_shared<Guarded<State>>()) {
  state_->lock_checked("fake keyboard")->record = std::move(record);
}

void FakeKeyboard::set_layout(Layout layout) { state_->lock_checked("fake keyboard")->layout = std::move(layout); }

void FakeKeyboard::refuse_call(int call) { state_->lock_checked("fake keyboard")->refused_call = call; }

void FakeKeyboard::set_unavailable(std::optional<std::string> text) {
  state_->lock_checked("fake keyboard")->unavailable = std::move(text);
}

KeyInputFactory FakeKeyboard::factory() {
  // The lambda holds the state by shared_ptr, so the factory and its backends stay usable after
  // the FakeKeyboard is gone.
  return [state = state_]() -> std::expected<std::unique_ptr<KeyInputBackend>, std::string> {
    if (auto text = state->lock_checked("fake keyboard")->unavailable) return std::unexpected(*text);
    return std::make_unique<Backend>(state);
  };
}

std::vector<KeyEvent> FakeKeyboard::accepted() { return state_->lock_checked("fake keyboard")->accepted; }

}  // namespace mirelon_dalnik::platform
