#include "platform/clipboard.hpp"

#include <cstdint>
#include <thread>
#include <utility>

#include "base/fatal.hpp"
#include "base/guarded.hpp"

namespace mirelon_dalnik::platform {
namespace {

Guarded<std::shared_ptr<ClipboardService>>& service_slot() {
  static Guarded<std::shared_ptr<ClipboardService>> slot;
  return slot;
}

}  // namespace

std::string clipboard_unknown_error(std::string_view description) {
  std::string text(CLIPBOARD_UNKNOWN_ERROR);
  text += description;
  return text;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

ClipboardService::ClipboardService(Sleep sleep) : sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); };
}

std::expected<void, std::string> ClipboardService::open_with_retries() {
  for (int attempt = 1;; ++attempt) {
    auto opened = try_open_clipboard();
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (*opened == OpenResult::opened) return {};
    if (attempt == CLIPBOARD_OPEN_ATTEMPTS) return std::unexpected(std::string(CLIPBOARD_HELD));
    sleep_(CLIPBOARD_OPEN_RETRY_DELAY);
  }
}

std::expected<std::string, std::string> ClipboardService::read_clipboard_text() {
  if (auto opened = open_with_retries(); !opened) return std::unexpected(std::move(opened.error()));
  auto text = read_open_clipboard();
  close_clipboard();
  if (!text) return text;
  // The clipboard's text ends at its first NUL, whatever follows.
  if (auto nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
  return text;
}

std::expected<void, std::string> ClipboardService::write_clipboard_text(std::string_view text) {
  if (!valid_utf8(text)) return std::unexpected(clipboard_unknown_error(CLIPBOARD_PLACE_FAILED));
  if (auto opened = open_with_retries(); !opened) return opened;
  auto written = replace_open_clipboard(text);
  close_clipboard();
  return written;
}

void set_clipboard_service(std::shared_ptr<ClipboardService> service) {
  *service_slot().lock_checked("clipboard service") = std::move(service);
}

std::shared_ptr<ClipboardService> clipboard_service() {
  auto service = *service_slot().lock_checked("clipboard service");
  if (!service) fatal("clipboard service", "used before the program set it");
  return service;
}

}  // namespace mirelon_dalnik::platform
