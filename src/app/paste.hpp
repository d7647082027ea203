#pragma once
// Placing a transcript into the focused application the way a user would: the text goes on the
// clipboard, Ctrl+V is pressed for the user, and once the application has fetched the text the
// clipboard's earlier text is put back.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clipboard.hpp"
#include "platform/key_input.hpp"

namespace mirelon_dalnik::app {

// Between writing the transcript and the first keystroke.
inline constexpr std::chrono::milliseconds CLIPBOARD_SETTLE_DELAY{60};
// How long the focused application has to fetch the transcript after the keystrokes, however
// slow it is; the earlier text comes back only once it has.
inline constexpr std::chrono::milliseconds PASTE_FETCH_TIMEOUT{3000};
// What a quit waits beyond the fetch wait for a paste to finish: its two clipboard writes.
inline constexpr std::chrono::milliseconds PASTE_WRITES_ALLOWANCE{2000};

// The HUD's text when the focused application did not fetch the transcript (a terminal, where
// Ctrl+V does not paste): the transcript is left on the clipboard instead.
inline constexpr std::string_view TRANSCRIPT_LEFT_ON_CLIPBOARD = "Copied. Paste it with your paste key.";

// How a paste ended that did not fail.
enum class Placement {
  pasted,             // the focused application fetched it; the earlier text is back
  left_on_clipboard,  // nobody fetched it in time; it stays on the clipboard
};

// Lets a quit wait for a paste whose transcript is on the clipboard until the earlier text is
// back, so that quitting mid-paste neither loses the earlier text nor cuts off the target.
class PasteGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Held by a paste from its first clipboard write to its last.
  class Placing {
   public:
    Placing(Placing&& other) noexcept;
    Placing& operator=(Placing&&) = delete;
    ~Placing();

   private:
    friend class PasteGate;
    explicit Placing(PasteGate* gate) : gate_(gate) {}
    PasteGate* gate_;
  };

  // A paste that will be done by `deadline` begins; none once a quit has closed the gate.
  std::optional<Placing> begin(Clock::time_point deadline);
  // The quit: no paste begins from now on, and one in progress is waited for, at most until its
  // deadline.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool closed_ = false;
  int placing_ = 0;
  Clock::time_point deadline_{};
};

// The program's own gate, closed by its quit.
PasteGate& program_paste_gate();

// A paste after the quit has closed the gate: nothing is placed.
inline constexpr std::string_view PASTE_AFTER_QUIT = "The program is quitting.";

struct PasteServices {
  std::shared_ptr<platform::ClipboardService> clipboard;
  std::function<std::expected<platform::KeySimulator, std::string>()> create_key_simulator;
  std::function<void(std::chrono::nanoseconds)> sleep;
  PasteGate* gate = &program_paste_gate();
};

// The services set by main, with runtime::sleep_for and the program's gate.
PasteServices program_paste_services();

// A blocking job for the blocking pool (through runtime::run_blocking): how it ended, or the
// error text to show in the HUD unchanged. NUL characters are left out of the transcript (a text
// on the clipboard ends at the first). Blocks for at least 60 ms on success, and until the target
// has fetched the transcript (at most PASTE_FETCH_TIMEOUT more).
std::expected<Placement, std::string> paste_via_clipboard(std::string transcript);
std::expected<Placement, std::string> paste_via_clipboard(std::string transcript, const PasteServices& services);

}  // namespace mirelon_dalnik::app
