/*
 * Implements the clipboard service's open, read, write, offer and fetch steps over one guarded
 * state, logging each step through the optional recorder. The recorder is never called while the
 * state lock is held: each step either notes before locking or copies what it needs and releases
 * the lock first.
 */
#include "platform/fake/clipboard_fake.hpp"

#include <utility>

namespace mirelon_dalnik::platform {

FakeClipboard::FakeClipboard(std::function<void(std::string)> record, Sleep sleep)
    : ClipboardService(std::move(sleep)), record_(std::move(record)) {}

void FakeClipboard::note(std::string line) {
  // With no recorder the steps still run; only the log line is dropped.
  if (record_) record_(std::move(line));
}

void FakeClipboard::set_text(std::optional<std::string> text) {
  state_.lock_checked("fake clipboard")->text = std::move(text);
}

std::optional<std::string> FakeClipboard::text() { return state_.lock_checked("fake clipboard")->text; }

void FakeClipboard::set_other_formats(std::vector<std::string> formats) {
  state_.lock_checked("fake clipboard")->other_formats = std::move(formats);
}

std::vector<std::string> FakeClipboard::other_formats() { return state_.lock_checked("fake clipboard")->other_formats; }

void FakeClipboard::set_held_by_other(bool held) { state_.lock_checked("fake clipboard")->held_by_other = held; }

void FakeClipboard::set_refuse_text(bool refuse) { state_.lock_checked("fake clipboard")->refuse_text = refuse; }

int FakeClipboard::open_attempts() { return state_.lock_checked("fake clipboard")->open_attempts; }

std::expected<ClipboardService::OpenResult, std::string> FakeClipboard::try_open_clipboard() {
  // The attempt is counted and the held flag read under the lock, which is released before the
  // recorder runs.
  bool held;
  {
    auto state = state_.lock_checked("fake clipboard");
    ++state->open_attempts;
    held = state->held_by_other;
  }
  note(held ? "open: held" : "open");
  // A held clipboard is not an error, only OpenResult::held, and the attempt still counts.
  return held ? OpenResult::held : OpenResult::opened;
}

void FakeClipboard::close_clipboard() { note("close"); }

std::expected<std::string, std::string> FakeClipboard::read_open_clipboard() {
  note("read");
  auto text = state_.lock_checked("fake clipboard")->text;
  // Text is absent when never set, set to none, or after a refused write; an empty string is a
  // text and reads back as "".
  if (!text) return std::unexpected(std::string(CLIPBOARD_NO_TEXT));
  return std::move(*text);
}

void FakeClipboard::set_fetched_while_waiting(bool fetched) {
  state_.lock_checked("fake clipboard")->fetched_while_waiting = fetched;
}

void FakeClipboard::watch_for_fetch() { note("watch for fetch"); }

bool FakeClipboard::wait_for_fetch(std::chrono::milliseconds limit) {
  // No time passes here: the flag answers at once and `limit` only appears in the log, e.g. "wait
  // for fetch 500 ms: none".
  bool fetched = state_.lock_checked("fake clipboard")->fetched_while_waiting;
  note("wait for fetch " + std::to_string(limit.count()) + " ms: " + (fetched ? "fetched" : "none"));
  return fetched;
}

void FakeClipboard::keep_offered_text() { note("keep"); }

std::expected<void, std::string> FakeClipboard::replace_open_clipboard(std::string_view text) {
  note("write: " + std::string(text));
  return replace(text);
}

std::expected<void, std::string> FakeClipboard::offer_open_clipboard(std::string_view text) {
  note("offer: " + std::string(text));
  // Offering stores the text just as replacing does, so text() sees it at once; only the log line
  // differs.
  return replace(text);
}

std::expected<void, std::string> FakeClipboard::replace(std::string_view text) {
  auto state = state_.lock_checked("fake clipboard");
  // Emptying comes first: a refused text leaves an empty clipboard behind.
  state->text.reset();
  state->other_formats.clear();
  // E.g. with other formats {"picture"} and refuse_text set, the write fails and leaves text none
  // and no other formats.
  if (state->refuse_text) return std::unexpected(clipboard_unknown_error(CLIPBOARD_PLACE_FAILED));
  state->text = std::string(text);
  return {};
}

}  // namespace mirelon_dalnik::platform
