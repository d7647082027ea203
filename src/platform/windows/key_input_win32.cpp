#include "platform/windows/key_input_win32.hpp"

#include <windows.h>

#include <vector>

namespace mirelon_dalnik::platform {
namespace {

// A LayoutKey's code: the virtual key in the low 16 bits, its scan code in the high 16.
LayoutKey layout_key(WORD virtual_key, WORD scan_code) {
  return LayoutKey{static_cast<std::uint32_t>(virtual_key) | (static_cast<std::uint32_t>(scan_code) << 16)};
}
WORD virtual_key_of(LayoutKey key) { return static_cast<WORD>(key.code & 0xFFFF); }
WORD scan_code_of(LayoutKey key) { return static_cast<WORD>(key.code >> 16); }

INPUT keyboard_input(WORD virtual_key, WORD scan_code, DWORD flags, bool down) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = virtual_key;
  input.ki.wScan = scan_code;
  input.ki.dwFlags = flags | (down ? 0 : KEYEVENTF_KEYUP);
  return input;
}

INPUT input_for(const KeyEvent& event) {
  if (const auto* key = std::get_if<LayoutKey>(&event.key))
    return keyboard_input(virtual_key_of(*key), scan_code_of(*key), KEYEVENTF_SCANCODE, event.down);
  auto virtual_key = static_cast<WORD>(std::get<VirtualKey>(event.key));
  // The scan code rides along for applications that read it from the message.
  auto scan_code = static_cast<WORD>(MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC));
  return keyboard_input(virtual_key, scan_code, 0, event.down);
}

class SendInputKeys final : public KeyInputBackend {
 public:
  std::expected<LayoutKey, std::string> key_for_character(char32_t character) override {
    // VkKeyScanW takes one UTF-16 unit: a character beyond it has no key.
    if (character > 0xFFFF || (character >= 0xD800 && character <= 0xDFFF))
      return std::unexpected(invalid_input_error());
    SHORT found = VkKeyScanW(static_cast<wchar_t>(character));
    // Low byte the virtual key, high byte the shift state; -1 in both when no key gives it.
    if (LOBYTE(found) == 0xFF && HIBYTE(found) == 0xFF) return std::unexpected(invalid_input_error());
    auto virtual_key = static_cast<WORD>(LOBYTE(found));
    UINT scan_code = MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC);
    if (scan_code == 0) return std::unexpected(key_mapping_error());
    return layout_key(virtual_key, static_cast<WORD>(scan_code));
  }

  std::expected<void, std::string> send_key_events(std::span<const KeyEvent> events) override {
    if (events.empty()) return {};
    std::vector<INPUT> inputs;
    inputs.reserve(events.size());
    for (const auto& event : events) inputs.push_back(input_for(event));
    UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    if (sent != inputs.size()) return std::unexpected(input_not_sent_error());
    return {};
  }
};

}  // namespace

std::expected<std::unique_ptr<KeyInputBackend>, std::string> make_win32_key_input() {
  return std::make_unique<SendInputKeys>();
}

}  // namespace mirelon_dalnik::platform
