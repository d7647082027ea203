/*
 * Holds the platform-independent half of clipboard access: retried opening, trimming read text at
 * NUL, checking UTF-8 before a write, and the fetch watch that tells when the paste target has
 * taken the offered text. A backend subclass supplies the open, close, read and write primitives;
 * each public operation opens, runs one primitive and closes after a successful open. FetchWatch
 * is shared by the paste thread, which calls watch and wait, and the backend owner's thread, which
 * reports fetches through fetched. A process-wide slot holds the one service main installs.
 */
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

void FetchWatch::watch(IsTarget is_target) {
  std::lock_guard lock(mutex_);
  // Bumping the generation makes any fetch already being checked in fetched count as stale.
  ++watches_;
  // Held through a shared pointer so fetched can copy it under the lock and call it unlocked while
  // a later watch replaces it.
  is_target_ = is_target ? std::make_shared<const IsTarget>(std::move(is_target)) : nullptr;
  target_fetched_ = false;
}

bool FetchWatch::fetched(std::uint64_t requestor) {
  std::shared_ptr<const IsTarget> is_target;
  std::uint64_t watch;
  {
    std::lock_guard lock(mutex_);
    is_target = is_target_;
    // This generation is compared again after the unlocked check, so a watch in between voids the
    // fetch.
    watch = watches_;
  }
  // Asked outside the lock: the backend may have to ask its system who the requestor is.
  if (!is_target || !(*is_target)(requestor)) return false;
  {
    std::lock_guard lock(mutex_);
    if (watches_ != watch) return false;  // a fetch of an earlier paste's text
    target_fetched_ = true;
  }
  changed_.notify_all();
  return true;
}

bool FetchWatch::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate also returns true at once when the fetch happened before wait was called, and it
  // guards against spurious wakeups.
  return changed_.wait_for(lock, limit, [&] { return target_fetched_; });
}

ClipboardService::ClipboardService(Sleep sleep) : sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); };
}

std::expected<void, std::string> ClipboardService::open_with_retries() {
  // Example: with 6 attempts and a 5 ms delay, a clipboard held throughout gives five sleeps,
  // about 25 ms, then CLIPBOARD_HELD; an error from try_open_clipboard ends at once.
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
  // Closed before the result is examined, so it runs whether or not the read failed.
  close_clipboard();
  if (!text) return text;
  // The clipboard's text ends at its first NUL, whatever follows.
  if (auto nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
  return text;
}

std::expected<void, std::string> ClipboardService::place(std::string_view text, bool offer) {
  // Checked before opening, so a malformed text never empties the clipboard.
  if (!valid_utf8(text)) return std::unexpected(clipboard_unknown_error(CLIPBOARD_PLACE_FAILED));
  if (auto opened = open_with_retries(); !opened) return opened;
  auto written = offer ? offer_open_clipboard(text) : replace_open_clipboard(text);
  close_clipboard();
  return written;
}

std::expected<void, std::string> ClipboardService::write_clipboard_text(std::string_view text) {
  return place(text, false);
}

std::expected<void, std::string> ClipboardService::offer_clipboard_text(std::string_view text) {
  // A new text: no fetch counts until its Ctrl+V, not even one by the last paste's target.
  if (auto* watch = fetch_watch()) watch->watch({});
  return place(text, true);
}

void ClipboardService::watch_for_fetch() {
  if (auto* watch = fetch_watch()) watch->watch(focused_application());
}

bool ClipboardService::wait_for_fetch(std::chrono::milliseconds limit) {
  auto* watch = fetch_watch();
  if (watch) return watch->wait(limit);
  // Without a watch the caller still waits the full limit, and false says no fetch was observed.
  sleep_(limit);
  return false;
}

void set_clipboard_service(std::shared_ptr<ClipboardService> service) {
  *service_slot().lock_checked("clipboard service") = std::move(service);
}

std::shared_ptr<ClipboardService> clipboard_service() {
  auto service = *service_slot().lock_checked("clipboard service");
  // A slot never set, or set to nullptr, ends the program instead of returning null.
  if (!service) fatal("clipboard service", "used before the program set it");
  return service;
}

}  // namespace mirelon_dalnik::platform
