#pragma once
// Placing a transcript into the focused application the way a user would: the text goes on the
// clipboard, Ctrl+V is pressed for the user, and the clipboard's earlier text is put back.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/clipboard.hpp"
#include "platform/key_input.hpp"

namespace mirelon_dalnik::app {

// Between writing the transcript and the first keystroke.
inline constexpr std::chrono::milliseconds CLIPBOARD_SETTLE_DELAY{60};
// The earlier text comes back once the target has fetched the transcript after the keystrokes,
// however slow it is; when no program fetches it, after this long.
inline constexpr std::chrono::milliseconds PASTE_FETCH_TIMEOUT{3000};

struct PasteServices {
  std::shared_ptr<platform::ClipboardService> clipboard;
  std::function<std::expected<platform::KeySimulator, std::string>()> create_key_simulator;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// The services set by main, with runtime::sleep_for.
PasteServices program_paste_services();

// A blocking job for the blocking pool (through runtime::run_blocking): success, or the error
// text to show in the HUD unchanged. Blocks for at least 60 ms on success, and until the target
// has fetched the transcript (at most PASTE_FETCH_TIMEOUT more).
std::expected<void, std::string> paste_via_clipboard(std::string transcript);
std::expected<void, std::string> paste_via_clipboard(std::string transcript, const PasteServices& services);

}  // namespace mirelon_dalnik::app
