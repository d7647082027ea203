#include "app/paste.hpp"

#include <optional>
#include <utility>

#include "runtime/runtime.hpp"

namespace mirelon_dalnik::app {

PasteServices program_paste_services() {
  return {
      .clipboard = platform::clipboard_service(),
      .create_key_simulator = platform::create_key_simulator,
      .sleep = [](std::chrono::nanoseconds duration) { runtime::sleep_for(duration); },
  };
}

std::expected<void, std::string> paste_via_clipboard(std::string transcript) {
  return paste_via_clipboard(std::move(transcript), program_paste_services());
}

namespace {

std::expected<void, std::string> press_ctrl_v(platform::KeySimulator& keys) {
  if (auto down = keys.send_key_down(platform::VirtualKey::control); !down) return down;
  if (auto click = keys.send_character_click(U'v'); !click) return click;
  return keys.send_key_up(platform::VirtualKey::control);
}

}  // namespace

std::expected<void, std::string> paste_via_clipboard(std::string transcript, const PasteServices& services) {
  auto& clipboard = *services.clipboard;
  // No earlier text (or an unreadable one) only means there is nothing to put back.
  std::optional<std::string> saved;
  if (auto text = clipboard.read_clipboard_text()) saved = std::move(*text);

  if (auto written = clipboard.offer_clipboard_text(transcript); !written) return written;
  services.sleep(CLIPBOARD_SETTLE_DELAY);

  std::expected<void, std::string> pressed;
  if (auto keys = services.create_key_simulator()) {
    // A program that fetched the transcript while it settled (a clipboard manager) was not the
    // target.
    clipboard.watch_for_fetch();
    pressed = press_ctrl_v(*keys);
  } else {
    pressed = std::unexpected(std::move(keys.error()));
  }  // discarding the simulator releases Control
  // On a failed keystroke the transcript stays on the clipboard for the user to paste by hand.
  if (!pressed) {
    clipboard.keep_offered_text();
    return pressed;
  }

  // Putting the earlier text back before the target has the transcript would paste the earlier
  // text in its place.
  (void)clipboard.wait_for_fetch(PASTE_FETCH_TIMEOUT);
  if (saved) {
    (void)clipboard.write_clipboard_text(*saved);
  } else {
    clipboard.keep_offered_text();
  }
  return {};
}

}  // namespace mirelon_dalnik::app
