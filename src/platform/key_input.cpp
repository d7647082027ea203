/*
 * Builds the fixed error texts, keeps the virtual keys a KeySimulator has pressed so that its
 * destructor can release them, and makes simulators from a process-wide factory that main stores.
 */
#include "platform/key_input.hpp"

#include <algorithm>
#include <utility>

#include "base/fatal.hpp"
#include "base/guarded.hpp"

namespace mirelon_dalnik::platform {
namespace {

Guarded<KeyInputFactory>& factory_slot() {
  static Guarded<KeyInputFactory> slot;
  return slot;
}

// Each prefix constant ends in "(", so appending the detail and ")" closes the parenthesis.
std::string wrapped(std::string_view prefix, std::string_view detail) {
  std::string text(prefix);
  text += detail;
  text += ')';
  return text;
}

}  // namespace

std::string input_not_sent_error() { return wrapped(INPUT_SIMULATION_FAILED, INPUT_NOT_ALL_SENT); }
std::string invalid_input_error() { return wrapped(INPUT_INVALID, KEY_STATE_NOT_U32); }
std::string key_mapping_error() { return wrapped(KEY_MAPPING_FAILED, NO_KEY_FOR_CHARACTER); }

KeySimulator::KeySimulator(std::unique_ptr<KeyInputBackend> backend) : backend_(std::move(backend)) {}

KeySimulator::~KeySimulator() {
  // A moved-from simulator has no backend and releases nothing.
  if (!backend_) return;
  for (auto key : held_) {
    KeyEvent release{key, false};
    (void)backend_->send_key_events({&release, 1});
  }
}

std::expected<void, std::string> KeySimulator::send_key_down(VirtualKey key) {
  KeyEvent event{key, true};
  auto sent = backend_->send_key_events({&event, 1});
  // Only a press the backend accepted is recorded, and only once per key, so a key pressed twice
  // is released once.
  if (sent && std::ranges::find(held_, key) == held_.end()) held_.push_back(key);
  return sent;
}

std::expected<void, std::string> KeySimulator::send_key_up(VirtualKey key) {
  KeyEvent event{key, false};
  auto sent = backend_->send_key_events({&event, 1});
  if (sent) std::erase(held_, key);
  return sent;
}

std::expected<void, std::string> KeySimulator::send_character_click(char32_t character) {
  auto key = backend_->key_for_character(character);
  if (!key) return std::unexpected(std::move(key.error()));
  // Press and release go in one call, so the key never has to be remembered as held.
  const KeyEvent click[] = {{*key, true}, {*key, false}};
  return backend_->send_key_events(click);
}

void set_key_simulation_service(KeyInputFactory factory) {
  *factory_slot().lock_checked("key simulation service") = std::move(factory);
}

std::expected<KeySimulator, std::string> create_key_simulator() {
  // Copied out of the slot so that the factory runs without the slot's lock held.
  auto factory = *factory_slot().lock_checked("key simulation service");
  if (!factory) fatal("key simulation service", "used before the program set it");
  auto backend = factory();
  if (!backend) return std::unexpected(std::move(backend.error()));
  return KeySimulator(std::move(*backend));
}

}  // namespace mirelon_dalnik::platform
