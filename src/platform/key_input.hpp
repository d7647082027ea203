#pragma once
// Simulated keyboard input for the focused application. A KeySimulator sends key events through
// a backend (SendInput, XTest) and remembers the keys it holds down: whatever is still held when
// it is discarded is released then, so that no key stays down after a failed sequence.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirelon_dalnik::platform {

// Keys named by their Windows virtual-key codes.
enum class VirtualKey : std::uint16_t { control = 0x11 };

// The key that the keyboard layout gives for a character, in the backend's own code (a scan
// code, an X keycode).
struct LayoutKey {
  std::uint32_t code = 0;
  bool operator==(const LayoutKey&) const = default;
};

struct KeyEvent {
  std::variant<VirtualKey, LayoutKey> key;
  bool down = true;
  bool operator==(const KeyEvent&) const = default;
};

inline constexpr std::string_view INPUT_SIMULATION_FAILED = "simulating input failed: (";
inline constexpr std::string_view INPUT_NOT_ALL_SENT =
    "not all input events were sent. they may have been blocked by UIPI";
inline constexpr std::string_view INPUT_INVALID = "you tried to simulate invalid input: (";
inline constexpr std::string_view KEY_STATE_NOT_U32 = "key state could not be converted to u32";
inline constexpr std::string_view KEY_MAPPING_FAILED = "error when mapping keycode to keysym: (";
inline constexpr std::string_view NO_KEY_FOR_CHARACTER =
    "Could not translate the character to the corresponding virtual-key code and shift state for the current keyboard";
inline constexpr std::string_view KEY_INPUT_UNAVAILABLE = "could not start simulating input: ";

// INPUT_SIMULATION_FAILED, INPUT_NOT_ALL_SENT and ")": the system accepted fewer events than sent.
std::string input_not_sent_error();
// INPUT_INVALID, KEY_STATE_NOT_U32 and ")": the layout has no key for the character.
std::string invalid_input_error();
// KEY_MAPPING_FAILED, NO_KEY_FOR_CHARACTER and ")": the character's key has no code to send.
std::string key_mapping_error();

class KeyInputBackend {
 public:
  virtual ~KeyInputBackend() = default;
  // The key that produces `character` in the current keyboard layout. Errors:
  // invalid_input_error() or key_mapping_error().
  virtual std::expected<LayoutKey, std::string> key_for_character(char32_t character) = 0;
  // All of `events`, in order, in one call to the system. Error: input_not_sent_error().
  virtual std::expected<void, std::string> send_key_events(std::span<const KeyEvent> events) = 0;
};

// Opens a backend with its default settings; an error text (KEY_INPUT_UNAVAILABLE and a cause)
// when the system offers no way to send input.
using KeyInputFactory = std::function<std::expected<std::unique_ptr<KeyInputBackend>, std::string>()>;

class KeySimulator {
 public:
  explicit KeySimulator(std::unique_ptr<KeyInputBackend> backend);
  KeySimulator(KeySimulator&&) noexcept = default;
  KeySimulator& operator=(KeySimulator&&) = delete;
  KeySimulator(const KeySimulator&) = delete;
  KeySimulator& operator=(const KeySimulator&) = delete;
  // Releases every key it still holds down, each in its own call; failures are ignored.
  ~KeySimulator();

  std::expected<void, std::string> send_key_down(VirtualKey key);
  std::expected<void, std::string> send_key_up(VirtualKey key);
  // The layout's key for `character`, pressed and released in one call.
  std::expected<void, std::string> send_character_click(char32_t character);

 private:
  std::unique_ptr<KeyInputBackend> backend_;
  std::vector<VirtualKey> held_;
};

// The backend factory the program's own code uses; main sets it once before any handler runs.
void set_key_simulation_service(KeyInputFactory factory);
// A new simulator from the factory set by main; asking before it is set is fatal.
std::expected<KeySimulator, std::string> create_key_simulator();

}  // namespace mirelon_dalnik::platform
