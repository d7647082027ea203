#pragma once
// The clipboard's Unicode text. Both operations open the clipboard for the calling thread, try
// again while another program holds it open, and close it before they return: the clipboard is
// never held open between two operations.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace mirelon_dalnik::platform {

inline constexpr int CLIPBOARD_OPEN_ATTEMPTS = 6;
inline constexpr std::chrono::milliseconds CLIPBOARD_OPEN_RETRY_DELAY{5};

inline constexpr std::string_view CLIPBOARD_HELD =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view CLIPBOARD_UNKNOWN_ERROR = "Unknown error while interacting with the clipboard: ";
inline constexpr std::string_view CLIPBOARD_PLACE_FAILED = "Could not place the specified text to the clipboard";
inline constexpr std::string_view CLIPBOARD_NO_TEXT =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";

// CLIPBOARD_UNKNOWN_ERROR followed by `description`.
std::string clipboard_unknown_error(std::string_view description);

// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
using mirelon_dalnik::valid_utf8;

// Which fetches of the paste's offered text count: only one by the application that has the
// keyboard focus when Ctrl+V goes out. Other programs read the clipboard too (a clipboard manager
// copying each new text, a reader polling it); taking their read for the paste would put the
// earlier text back before the target has fetched the transcript. A backend's owner reports every
// fetch, naming the requestor in its own terms (an X window, a Win32 window).
class FetchWatch {
 public:
  // Whether a requestor belongs to the target. Runs on the thread of the backend's owner.
  using IsTarget = std::function<bool(std::uint64_t requestor)>;

  // From now on a fetch by a requestor that `is_target` accepts ends the wait; earlier fetches
  // count for nothing. An empty `is_target` (no application has the focus) accepts none.
  void watch(IsTarget is_target);
  // The owner's thread: `requestor` has fetched the whole offered text. True when that was the
  // watched target.
  bool fetched(std::uint64_t requestor);
  // True as soon as the target has fetched since watch; false when `limit` passes first.
  bool wait(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<const IsTarget> is_target_;
  std::uint64_t watches_ = 0;
  bool target_fetched_ = false;
};

class ClipboardService {
 public:
  using Sleep = std::function<void(std::chrono::nanoseconds)>;

  // `sleep` waits between open attempts; empty means the calling thread sleeps.
  explicit ClipboardService(Sleep sleep = {});
  virtual ~ClipboardService() = default;

  // The Unicode text, in UTF-8, up to its first NUL. Errors: CLIPBOARD_HELD, CLIPBOARD_NO_TEXT,
  // or a text of the backend.
  std::expected<std::string, std::string> read_clipboard_text();
  // Empties the clipboard and puts `text` on it as its one Unicode text, nothing else. Errors:
  // CLIPBOARD_HELD, or CLIPBOARD_UNKNOWN_ERROR with CLIPBOARD_PLACE_FAILED (also for a text that
  // is not UTF-8, before the clipboard is opened) or another cause.
  std::expected<void, std::string> write_clipboard_text(std::string_view text);

  // The paste's write: as write_clipboard_text, but served so that this process sees each program
  // that fetches the text.
  std::expected<void, std::string> offer_clipboard_text(std::string_view text);
  // Ctrl+V is about to go out: from now on only a fetch by the application that has the keyboard
  // focus counts; earlier ones (a clipboard manager copying the text the moment it arrived) and
  // every other program's do not.
  virtual void watch_for_fetch();
  // Whether the target fetched the whole offered text since watch_for_fetch, waiting at most
  // `limit`. A backend that cannot tell waits the whole limit and answers false.
  virtual bool wait_for_fetch(std::chrono::milliseconds limit);
  // The offered text stays as the clipboard's text, also after this process has ended where the
  // system keeps a clipboard without its owner.
  virtual void keep_offered_text() {}

 protected:
  enum class OpenResult { opened, held };

  // One attempt to open the clipboard for the calling thread. An error text when it cannot be
  // opened at all (no display), which ends the operation without further attempts.
  virtual std::expected<OpenResult, std::string> try_open_clipboard() = 0;
  // Called once after every successful open.
  virtual void close_clipboard() = 0;
  // While open: the Unicode text as the clipboard holds it, NULs included.
  virtual std::expected<std::string, std::string> read_open_clipboard() = 0;
  // While open: empties the clipboard and sets `text` (valid UTF-8) as its only content.
  virtual std::expected<void, std::string> replace_open_clipboard(std::string_view text) = 0;
  // While open: as replace_open_clipboard, for offer_clipboard_text.
  virtual std::expected<void, std::string> offer_open_clipboard(std::string_view text) {
    return replace_open_clipboard(text);
  }
  // The watch the backend's owner reports its fetches to; none where it cannot see them.
  virtual FetchWatch* fetch_watch() { return nullptr; }
  // Which requestors belong to the application that has the keyboard focus now; empty when none
  // has it or it cannot be told.
  virtual FetchWatch::IsTarget focused_application() { return {}; }

 private:
  std::expected<void, std::string> open_with_retries();
  std::expected<void, std::string> place(std::string_view text, bool offer);
  Sleep sleep_;
};

// The service the program's own code uses; main sets it once before any handler runs.
void set_clipboard_service(std::shared_ptr<ClipboardService> service);
// The service set by main; asking before it is set is fatal.
std::shared_ptr<ClipboardService> clipboard_service();

}  // namespace mirelon_dalnik::platform
