#pragma once
// In-memory clipboard for tests: a Unicode text (or none) beside other formats, another program
// holding it open, and a system that refuses the text, each on demand. Every step is recorded.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "platform/clipboard.hpp"

namespace mirelon_dalnik::platform {

class FakeClipboard : public ClipboardService {
 public:
  // `record` gets one line per step: "open", "open: held", "close", "read", "write: " + text,
  // "offer: " + text, "watch for fetch", "wait for fetch N ms: fetched" (or ": none"), "keep".
  explicit FakeClipboard(std::function<void(std::string)> record = {}, Sleep sleep = {});

  // The Unicode text as the clipboard holds it, NULs included; none: no text.
  void set_text(std::optional<std::string> text);
  std::optional<std::string> text();
  // Names of further formats on the clipboard (a picture, files); a write empties them.
  void set_other_formats(std::vector<std::string> formats);
  std::vector<std::string> other_formats();
  // While set, another program keeps the clipboard open and every open attempt fails.
  void set_held_by_other(bool held);
  // While set, the system refuses every text written.
  void set_refuse_text(bool refuse);
  int open_attempts();
  // Whether the target fetches the offered text while wait_for_fetch waits (default: it does).
  void set_fetched_while_waiting(bool fetched);

  void watch_for_fetch() override;
  bool wait_for_fetch(std::chrono::milliseconds limit) override;
  void keep_offered_text() override;

 protected:
  std::expected<OpenResult, std::string> try_open_clipboard() override;
  void close_clipboard() override;
  std::expected<std::string, std::string> read_open_clipboard() override;
  std::expected<void, std::string> replace_open_clipboard(std::string_view text) override;
  std::expected<void, std::string> offer_open_clipboard(std::string_view text) override;

 private:
  struct State {
    std::optional<std::string> text;
    std::vector<std::string> other_formats;
    bool held_by_other = false;
    bool refuse_text = false;
    int open_attempts = 0;
    bool fetched_while_waiting = true;
  };
  std::expected<void, std::string> replace(std::string_view text);
  void note(std::string line);
  std::function<void(std::string)> record_;
  Guarded<State> state_;
};

}  // namespace mirelon_dalnik::platform
