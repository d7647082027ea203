#include "platform/windows/clipboard_win32.hpp"

#include <windows.h>

#include <cstring>
#include <cwchar>

#include "platform/windows/win32_text.hpp"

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

class Win32Clipboard final : public ClipboardService {
 protected:
  std::expected<OpenResult, std::string> try_open_clipboard() override {
    // Windows refuses an open only while another window or thread has the clipboard open.
    return OpenClipboard(nullptr) ? OpenResult::opened : OpenResult::held;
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
    std::size_t bytes = (wide->size() + 1) * sizeof(wchar_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block) return failed();
    {
      LockedBlock locked(block);
      if (!locked.data()) {
        GlobalFree(block);
        return failed();
      }
      std::memcpy(locked.data(), wide->c_str(), bytes);
    }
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
};

}  // namespace

std::shared_ptr<ClipboardService> make_win32_clipboard_service() { return std::make_shared<Win32Clipboard>(); }

}  // namespace mirelon_dalnik::platform
