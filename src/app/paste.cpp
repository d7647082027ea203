#include "app/paste.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"

namespace mirelon_dalnik::app {

PasteGate::Placing::Placing(Placing&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}

PasteGate::Placing::~Placing() {
  if (!gate_) return;
  {
    std::lock_guard lock(gate_->mutex_);
    --gate_->placing_;
  }
  gate_->ended_.notify_all();
}

std::optional<PasteGate::Placing> PasteGate::begin(Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  ++placing_;
  deadline_ = std::max(deadline_, deadline);
  return Placing(this);
}

void PasteGate::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  ended_.wait_until(lock, deadline_, [&] { return placing_ == 0; });
}

PasteGate& program_paste_gate() {
  static PasteGate gate;
  return gate;
}

PasteServices program_paste_services() {
  return {
      .clipboard = platform::clipboard_service(),
      .create_key_simulator = platform::create_key_simulator,
      .sleep = [](std::chrono::nanoseconds duration) { runtime::sleep_for(duration); },
      .gate = &program_paste_gate(),
  };
}

std::expected<Placement, std::string> paste_via_clipboard(std::string transcript) {
  return paste_via_clipboard(std::move(transcript), program_paste_services());
}

namespace {

std::expected<void, std::string> press_ctrl_v(platform::KeySimulator& keys) {
  if (auto down = keys.send_key_down(platform::VirtualKey::control); !down) return down;
  if (auto click = keys.send_character_click(U'v'); !click) return click;
  return keys.send_key_up(platform::VirtualKey::control);
}

}  // namespace

std::expected<Placement, std::string> paste_via_clipboard(std::string transcript, const PasteServices& services) {
  // The target would take the text only up to the first NUL.
  std::erase(transcript, '\0');
  auto& clipboard = *services.clipboard;
  // No earlier text (or an unreadable one) only means there is nothing to put back.
  std::optional<std::string> saved;
  if (auto text = clipboard.read_clipboard_text()) saved = std::move(*text);

  auto placing = services.gate->begin(PasteGate::Clock::now() + CLIPBOARD_SETTLE_DELAY + PASTE_FETCH_TIMEOUT +
                                      PASTE_WRITES_ALLOWANCE);
  if (!placing) return std::unexpected(std::string(PASTE_AFTER_QUIT));
  if (auto written = clipboard.offer_clipboard_text(transcript); !written) return std::unexpected(written.error());
  services.sleep(CLIPBOARD_SETTLE_DELAY);

  std::expected<void, std::string> pressed;
  if (auto keys = services.create_key_simulator()) {
    clipboard.watch_for_fetch();
    pressed = press_ctrl_v(*keys);
  } else {
    pressed = std::unexpected(std::move(keys.error()));
  }  // discarding the simulator releases Control
  // On a failed keystroke the transcript stays on the clipboard for the user to paste by hand.
  if (!pressed) {
    clipboard.keep_offered_text();
    return std::unexpected(pressed.error());
  }

  // Putting the earlier text back before the target has the transcript would paste the earlier
  // text in its place; when the target never fetches it, the user pastes it by hand.
  if (!clipboard.wait_for_fetch(PASTE_FETCH_TIMEOUT)) {
    clipboard.keep_offered_text();
    return Placement::left_on_clipboard;
  }
  if (saved) {
    (void)clipboard.write_clipboard_text(*saved);
  } else {
    clipboard.keep_offered_text();
  }
  return Placement::pasted;
}

}  // namespace mirelon_dalnik::app
