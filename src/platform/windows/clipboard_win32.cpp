#include "platform/windows/clipboard_win32.hpp"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <utility>

#include "base/guarded.hpp"
#include "platform/windows/win32_text.hpp"
#include "platform/windows/window_class.hpp"

namespace mirelon_dalnik::platform {
namespace {

using windows::system_error_text;
using windows::to_utf8;
using windows::to_wide;

constexpr std::string_view NOT_UTF16 = "the clipboard text is not valid UTF-16";

std::string system_failure() { return clipboard_unknown_error(system_error_text(GetLastError())); }

// A locked global memory block, unlocked when it goes.
class LockedBlock {
 public:
  explicit LockedBlock(HGLOBAL block) : block_(block), data_(GlobalLock(block)) {}
  LockedBlock(const LockedBlock&) = delete;
  LockedBlock& operator=(const LockedBlock&) = delete;
  ~LockedBlock() {
    if (data_) GlobalUnlock(block_);
  }
  void* data() const { return data_; }

 private:
  HGLOBAL block_;
  void* data_;
};

// `text` with its terminating NUL in a new movable block; none when memory runs out.
HGLOBAL block_with(const std::wstring& text) {
  std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!block) return nullptr;
  {
    LockedBlock locked(block);
    if (locked.data()) {
      std::memcpy(locked.data(), text.c_str(), bytes);
      return block;
    }
  }
  GlobalFree(block);
  return nullptr;
}

// The process's clipboard owner: a message-only window on a thread of its own. An offered text
// is put on the clipboard without its data (delayed rendering); the system asks this window for
// it (WM_RENDERFORMAT) when a program first fetches it, which is how the paste learns who fetched
// the text. Once rendered, the data would serve every later reader without a word to us, so a
// fetch by any program but the target offers the text anew, without data, as soon as that
// program has closed the clipboard.
class RenderOwner {
 public:
  // The one owner, started on first use; none when its window cannot be made.
  static RenderOwner* get() {
    static RenderOwner* owner = [] {
      auto* made = new RenderOwner;  // lives as long as the process
      if (!made->start()) {
        delete made;
        return static_cast<RenderOwner*>(nullptr);
      }
      return made;
    }();
    return owner;
  }

  HWND window() const { return window_; }
  FetchWatch& fetches() { return fetches_; }

  // While the clipboard is open with window(): `text` becomes the text the system asks for.
  void set_offer(std::wstring text) {
    auto offer = offer_.lock_checked("clipboard offer");
    offer->text = std::move(text);
    offer->pending = true;
    offer->renew = false;
  }

  // While the clipboard is open with window(): renders a text not yet asked for, and offers it
  // anew no more.
  void keep_offer() {
    offer_.lock_checked("clipboard offer")->renew = false;
    if (GetClipboardOwner() == window_) render();
  }

 private:
  static constexpr UINT RENEW_MESSAGE = WM_APP + 1;
  static constexpr UINT_PTR RENEW_TIMER = 1;
  // The reader that fetched it holds the clipboard open for a moment: try again this often, this
  // many times.
  static constexpr UINT RENEW_RETRY_MS = 5;
  static constexpr int RENEW_ATTEMPTS = 400;

  struct Offer {
    std::wstring text;
    bool pending = false;  // on the clipboard without its data
    bool renew = false;    // rendered for a program other than the target: to be offered anew
  };

  bool start() {
    // The owner lives as long as the process: its thread is left running, never joined.
    auto made = windows::start_message_window(L"MirelonDalnikClipboardOwner", &RenderOwner::procedure, this,
                                              "the clipboard owner");
    if (!made) return false;
    window_ = made->window;
    return true;
  }

  // With the clipboard open (by us, or by the program that asked): the pending text's data.
  void render() {
    auto offer = offer_.lock_checked("clipboard offer");
    if (!offer->pending) return;
    HGLOBAL block = block_with(offer->text);
    if (!block) return;
    if (!SetClipboardData(CF_UNICODETEXT, block)) {
      GlobalFree(block);
      return;
    }
    offer->pending = false;
  }

  // A program fetches the text (CF_TEXT and the like are made from it by the system); it has the
  // clipboard open, so the window it opened it with names it.
  void on_fetch() {
    HWND reader = GetOpenClipboardWindow();
    render();
    if (fetches_.fetched(reinterpret_cast<std::uintptr_t>(reader))) return;
    offer_.lock_checked("clipboard offer")->renew = true;
    renew_attempts_ = 0;
    PostMessageW(window_, RENEW_MESSAGE, 0, 0);
  }

  // On the owner's thread, once the reader has closed the clipboard: the rendered text goes back
  // on it without its data, unless it has been kept, replaced or taken over meanwhile.
  void renew_offer() {
    KillTimer(window_, RENEW_TIMER);
    if (!offer_.lock_checked("clipboard offer")->renew) return;
    if (!OpenClipboard(window_)) {
      if (++renew_attempts_ < RENEW_ATTEMPTS) SetTimer(window_, RENEW_TIMER, RENEW_RETRY_MS, nullptr);
      return;
    }
    bool renew = std::exchange(offer_.lock_checked("clipboard offer")->renew, false);
    if (renew && GetClipboardOwner() == window_) {
      renewing_ = true;
      bool emptied = EmptyClipboard();
      renewing_ = false;
      if (emptied) {
        offer_.lock_checked("clipboard offer")->pending = true;
        // The handle of no data is null, so only the error code tells a failure; then the text
        // goes back with its data rather than not at all.
        SetLastError(ERROR_SUCCESS);
        if (!SetClipboardData(CF_UNICODETEXT, nullptr) && GetLastError() != ERROR_SUCCESS) render();
      }
    }
    CloseClipboard();
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* owner = reinterpret_cast<RenderOwner*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!owner) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
      case WM_RENDERFORMAT:
        if (wparam == CF_UNICODETEXT) owner->on_fetch();
        return 0;
      case WM_RENDERALLFORMATS:
        // The window goes: the text stays on the clipboard without it.
        if (OpenClipboard(window)) {
          owner->keep_offer();
          CloseClipboard();
        }
        return 0;
      case WM_DESTROYCLIPBOARD:
        // Emptied by another write: the offer is over. Our own renewal empties it too.
        if (!owner->renewing_) {
          auto offer = owner->offer_.lock_checked("clipboard offer");
          offer->pending = false;
          offer->renew = false;
        }
        return 0;
      case RENEW_MESSAGE:
      case WM_TIMER:
        owner->renew_offer();
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  HWND window_ = nullptr;
  Guarded<Offer> offer_;
  FetchWatch fetches_;
  // The owner thread's own.
  bool renewing_ = false;
  int renew_attempts_ = 0;
};

class Win32Clipboard final : public ClipboardService {
 public:
  void keep_offered_text() override {
    auto* owner = RenderOwner::get();
    if (!owner || !OpenClipboard(owner->window())) return;
    owner->keep_offer();
    CloseClipboard();
  }

 protected:
  FetchWatch* fetch_watch() override {
    auto* owner = RenderOwner::get();
    return owner ? &owner->fetches() : nullptr;
  }

  // The foreground window's process; a fetch counts when the window the reader opened the
  // clipboard with is of that process.
  FetchWatch::IsTarget focused_application() override {
    DWORD target = 0;
    HWND foreground = GetForegroundWindow();
    if (!foreground || !GetWindowThreadProcessId(foreground, &target) || target == 0) return {};
    return [target](std::uint64_t requestor) {
      DWORD reader = 0;
      auto* window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(requestor));
      return window && GetWindowThreadProcessId(window, &reader) && reader == target;
    };
  }

  std::expected<OpenResult, std::string> try_open_clipboard() override {
    // Opened for our owner window, so that emptying makes it the owner. Windows refuses an open
    // only while another window or thread has the clipboard open.
    auto* owner = RenderOwner::get();
    return OpenClipboard(owner ? owner->window() : nullptr) ? OpenResult::opened : OpenResult::held;
  }

  void close_clipboard() override { CloseClipboard(); }

  std::expected<std::string, std::string> read_open_clipboard() override {
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::unexpected(std::string(CLIPBOARD_NO_TEXT));
    HANDLE block = GetClipboardData(CF_UNICODETEXT);
    if (!block) return std::unexpected(system_failure());
    LockedBlock locked(block);
    if (!locked.data()) return std::unexpected(system_failure());
    // The block may be larger than the text: what follows the terminating NUL is not text, and
    // the text ends at its first NUL anyway.
    const auto* units = static_cast<const wchar_t*>(locked.data());
    std::size_t capacity = GlobalSize(block) / sizeof(wchar_t);
    std::wstring_view text(units, wcsnlen(units, capacity));
    auto utf8 = to_utf8(text);
    if (!utf8) return std::unexpected(clipboard_unknown_error(NOT_UTF16));
    return std::move(*utf8);
  }

  std::expected<void, std::string> replace_open_clipboard(std::string_view text) override {
    auto failed = [] { return std::unexpected(clipboard_unknown_error(CLIPBOARD_PLACE_FAILED)); };
    auto wide = to_wide(text);
    if (!wide) return failed();
    // Made before the clipboard is emptied, so a lack of memory leaves it as it was.
    HGLOBAL block = block_with(*wide);
    if (!block) return failed();
    if (!EmptyClipboard()) {
      auto failure = system_failure();
      GlobalFree(block);
      return std::unexpected(std::move(failure));
    }
    // On success the system owns the block.
    if (!SetClipboardData(CF_UNICODETEXT, block)) {
      GlobalFree(block);
      return failed();
    }
    return {};
  }

  std::expected<void, std::string> offer_open_clipboard(std::string_view text) override {
    auto* owner = RenderOwner::get();
    if (!owner) return replace_open_clipboard(text);
    auto wide = to_wide(text);
    if (!wide) return std::unexpected(clipboard_unknown_error(CLIPBOARD_PLACE_FAILED));
    if (!EmptyClipboard()) return std::unexpected(system_failure());
    owner->set_offer(std::move(*wide));
    // No data: the system asks the owner window for it when a program fetches it.
    // The handle of no data is null, so only the error code tells a failure.
    SetLastError(ERROR_SUCCESS);
    if (!SetClipboardData(CF_UNICODETEXT, nullptr) && GetLastError() != ERROR_SUCCESS) {
      return std::unexpected(clipboard_unknown_error(CLIPBOARD_PLACE_FAILED));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<ClipboardService> make_win32_clipboard_service() { return std::make_shared<Win32Clipboard>(); }

}  // namespace mirelon_dalnik::platform
