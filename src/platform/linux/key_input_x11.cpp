#include "platform/linux/key_input_x11.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <optional>
#include <utility>

#include "platform/linux/x11_display.hpp"

namespace mirelon_dalnik::platform {
namespace {

// Latin-1 characters are their own keysyms; the rest of Unicode has keysyms 0x01000000 + code.
std::optional<KeySym> keysym_for(char32_t character) {
  if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF)) return character;
  if (character > 0xFF && character <= 0x10FFFF && (character < 0xD800 || character > 0xDFFF)) {
    return 0x01000000 + static_cast<KeySym>(character);
  }
  return std::nullopt;
}

KeySym keysym_of(VirtualKey key) {
  switch (key) {
    case VirtualKey::control:
      return XK_Control_L;
  }
  return NoSymbol;
}

class XTestKeyInput : public KeyInputBackend {
 public:
  explicit XTestKeyInput(X11Display display) : display_(std::move(display)) {}

  std::expected<LayoutKey, std::string> key_for_character(char32_t character) override {
    auto keysym = keysym_for(character);
    if (!keysym) return std::unexpected(key_mapping_error());
    KeyCode code = XKeysymToKeycode(display_.get(), *keysym);
    if (code == 0) return std::unexpected(invalid_input_error());
    return LayoutKey{code};
  }

  std::expected<void, std::string> send_key_events(std::span<const KeyEvent> events) override {
    Display* display = display_.get();
    bool all_sent = true;
    for (const auto& event : events) {
      KeyCode code = std::holds_alternative<LayoutKey>(event.key)
                         ? static_cast<KeyCode>(std::get<LayoutKey>(event.key).code)
                         : XKeysymToKeycode(display, keysym_of(std::get<VirtualKey>(event.key)));
      if (code == 0 || !XTestFakeKeyEvent(display, code, event.down ? True : False, CurrentTime)) all_sent = false;
    }
    XSync(display, False);
    if (display_.take_errors() > 0) all_sent = false;
    if (!all_sent) return std::unexpected(input_not_sent_error());
    return {};
  }

 private:
  X11Display display_;
};

}  // namespace

KeyInputFactory make_xtest_key_input_factory() {
  init_x11_threads();
  return []() -> std::expected<std::unique_ptr<KeyInputBackend>, std::string> {
    auto display = X11Display::open();
    if (!display) return std::unexpected(std::string(KEY_INPUT_UNAVAILABLE) + display.error());
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor)) {
      return std::unexpected(std::string(KEY_INPUT_UNAVAILABLE) + "the X server has no XTest extension");
    }
    return std::make_unique<XTestKeyInput>(std::move(*display));
  };
}

}  // namespace mirelon_dalnik::platform
