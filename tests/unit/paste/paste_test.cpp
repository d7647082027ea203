/*
 * Drives paste_via_clipboard against a fake clipboard and a fake keyboard that log every step into
 * one Journal, whose sleeper records sleeps instead of waiting, so each test can assert the exact
 * order of save, offer, settle delay, fetch watch, Ctrl+V, wait and then restore or keep. A Rig
 * bundles the journal, the fakes and a PasteGate into the PasteServices the job takes. Table cases
 * vary the clipboard's earlier contents, whether the target fetches, and where the clipboard or
 * the keystrokes fail. Further tests cover quitting through the gate, FetchWatch's target filter,
 * clipboard retries and UTF-8 refusal, and the services installed globally.
 */
#include "app/paste.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/clipboard_fake.hpp"
#include "platform/fake/key_input_fake.hpp"
#include "wait_until.hpp"

namespace mirelon_dalnik::app {
namespace {

using platform::FakeClipboard;
using platform::FakeKeyboard;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// One journal for the clipboard, the keys and the sleeps, so that their order shows.
class Journal {
 public:
  // The recorder keeps a pointer to this journal, so the journal must outlive every fake and
  // thread holding one; the mutex lets the quit thread and the fakes append at the same time.
  std::function<void(std::string)> recorder() {
    return [this](std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    };
  }
  std::function<void(std::chrono::nanoseconds)> sleeper() {
    // Each sleeper only logs its duration, truncated to whole milliseconds, so tests run without
    // real delays.
    return [record = recorder()](std::chrono::nanoseconds duration) {
      record("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
             " ms");
    };
  }
  // Returns a copy taken under the lock, so callers can read while other threads still write.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The fakes behind one paste job, all writing into one journal.
struct Rig {
  // The lambda captures this, so a Rig must stay where it was built for as long as the job runs.
  std::expected<Placement, std::string> paste(std::string transcript) {
    return paste_via_clipboard(std::move(transcript),
                               {.clipboard = clipboard,
                                .create_key_simulator = [this] { return create_key_simulator(); },
                                .sleep = journal.sleeper(),
                                .gate = &gate});
  }
  std::expected<platform::KeySimulator, std::string> create_key_simulator() {
    // factory() yields a function that builds the backend; its error text is passed through
    // unchanged.
    auto backend = keyboard.factory()();
    if (!backend) return std::unexpected(backend.error());
    return platform::KeySimulator(std::move(*backend));
  }

  // Declared before the fakes, since members initialize in declaration order and the clipboard and
  // keyboard take the journal's recorder when built.
  Journal journal;
  PasteGate gate;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>(journal.recorder(), journal.sleeper());
  FakeKeyboard keyboard{journal.recorder()};
};

// The three key calls of one Ctrl+V as the fake keyboard logs them.
const std::vector<std::string> CTRL_V = {"keys: control down", "keys: 55 down, 55 up", "keys: control up"};

struct StateCase {
  const char* name;
  std::optional<std::string> text_before;
  std::vector<std::string> formats_before;
  std::string transcript;
  std::optional<std::string> restored;  // what the job writes back once the target has fetched
};

// Each success: save, offer, 60 ms, watch, Ctrl+V, wait for the fetch, restore, in that order.
// Without a fetch by the target the transcript stays and nothing is restored over it.
TEST(PasteJob, LeavesTheSavedTextOrElseTheTranscriptAndNoOtherFormat) {
  // An empty or picture-only clipboard has nothing to restore, text is saved only up to a NUL ("up
  // to"), and an empty transcript is still offered.
  const StateCase cases[] = {
      {"text", "earlier", {}, "hello", "earlier"},
      {"empty clipboard", std::nullopt, {}, "hello", std::nullopt},
      {"picture only", std::nullopt, {"picture"}, "hello", std::nullopt},
      {"text and picture", "earlier", {"picture"}, "hello", "earlier"},
      {"text with a NUL", std::string("up to\0here", 10), {}, "hello", "up to"},
      {"empty transcript", "earlier", {}, "", "earlier"},
  };
  // Every case runs twice, once with the target fetching the offered text during the wait and once
  // without.
  for (bool fetched : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fetched ? ", fetched" : ", nobody fetches"));
      Rig rig;
      auto& clipboard = rig.clipboard;
      clipboard->set_text(c.text_before);
      clipboard->set_other_formats(c.formats_before);
      clipboard->set_fetched_while_waiting(fetched);
      auto result = rig.paste(c.transcript);
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, fetched ? Placement::pasted : Placement::left_on_clipboard);

      std::vector<std::string> expected = {"open",  "read",        "close",          "open", "offer: " + c.transcript,
                                           "close", "sleep 60 ms", "watch for fetch"};
      expected.insert(expected.end(), CTRL_V.begin(), CTRL_V.end());
      // The wait for the fetch is bounded at 3000 ms.
      expected.push_back(std::string("wait for fetch 3000 ms: ") + (fetched ? "fetched" : "none"));
      // Restoring needs both a fetch and some saved text; otherwise the job keeps the transcript
      // on the clipboard.
      bool restores = fetched && c.restored;
      if (restores) {
        expected.insert(expected.end(), {"open", "write: " + *c.restored, "close"});
      } else {
        expected.push_back("keep");
      }
      EXPECT_THAT(rig.journal.lines(), ElementsAreArray(expected));
      EXPECT_EQ(clipboard->text(), restores ? *c.restored : c.transcript);
      // Any non-text format held before, such as the picture, is gone in every outcome.
      EXPECT_THAT(clipboard->other_formats(), IsEmpty());
    }
  }
}

TEST(PasteJob, NulCharactersAreLeftOutOfTheTranscript) {
  Rig rig;
  // The nine characters of "\0one\0two\0" are offered as onetwo.
  ASSERT_TRUE(rig.paste(std::string("\0one\0two\0", 9)));
  EXPECT_THAT(rig.journal.lines(), ::testing::Contains("offer: onetwo"));
}

TEST(PasteJob, HeldClipboardFailsAfterSixTriesEachForReadAndWriteWithoutAKeystroke) {
  Rig rig;
  rig.clipboard->set_text("earlier");
  rig.clipboard->set_held_by_other(true);
  EXPECT_EQ(rig.paste("hello").error(), "The native clipboard is not accessible due to being held by another party.");

  std::vector<std::string> one_operation;
  // Each clipboard operation tries to open six times with a 5 ms sleep between tries, and the
  // write is still tried after the read has failed.
  for (int attempt = 1; attempt <= 6; ++attempt) {
    one_operation.push_back("open: held");
    if (attempt < 6) one_operation.push_back("sleep 5 ms");
  }
  std::vector<std::string> expected = one_operation;
  expected.insert(expected.end(), one_operation.begin(), one_operation.end());
  EXPECT_THAT(rig.journal.lines(), ElementsAreArray(expected));  // 10 sleeps of 5 ms: about 50 ms
  EXPECT_THAT(rig.keyboard.accepted(), IsEmpty());
  EXPECT_EQ(rig.clipboard->text(), "earlier");
}

TEST(PasteJob, RefusedTextFailsWithoutAKeystrokeOrARestore) {
  Rig rig;
  rig.clipboard->set_text("earlier");
  rig.clipboard->set_refuse_text(true);
  EXPECT_EQ(rig.paste("hello").error(),
            "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard");
  // The journal stops at the failed offer: no settle delay, no watch and no keep line.
  EXPECT_THAT(rig.journal.lines(), ElementsAre("open", "read", "close", "open", "offer: hello", "close"));
  EXPECT_THAT(rig.keyboard.accepted(), IsEmpty());
}

struct KeyFailureCase {
  const char* name;
  std::function<void(FakeKeyboard&)> arrange;
  std::string error;
  std::vector<std::string> keys;  // the journal's lines after the settle delay
};

TEST(PasteJob, FailedKeystrokeReleasesControlAndLeavesTheTranscriptOnTheClipboard) {
  const std::string not_sent =
      "simulating input failed: (not all input events were sent. they may have been blocked by UIPI)";
  // refuse_call(n) refuses the fake's n-th key call (1 control down, 2 the click, 3 control up); a
  // refused control down ends the keys there, and a refused control up is sent a second time.
  const KeyFailureCase cases[] = {
      {"no key for v",
       [](FakeKeyboard& k) {
         // A layout without v means no click at all, but control is still released.
         k.set_layout({{U'x', 53}});
       },
       "you tried to simulate invalid input: (key state could not be converted to u32)",
       {"keys: control down", "keys: control up"}},
      {"v has no code",
       [](FakeKeyboard& k) {
         k.set_layout({{U'v', std::nullopt}});
       },
       "error when mapping keycode to keysym: (Could not translate the character to the corresponding virtual-key "
       "code and shift state for the current keyboard)",
       {"keys: control down", "keys: control up"}},
      {"control down refused", [](FakeKeyboard& k) { k.refuse_call(1); }, not_sent, {"keys: control down (refused)"}},
      {"click refused",
       [](FakeKeyboard& k) { k.refuse_call(2); },
       not_sent,
       {"keys: control down", "keys: 55 down, 55 up (refused)", "keys: control up"}},
      {"control up refused",
       [](FakeKeyboard& k) { k.refuse_call(3); },
       not_sent,
       {"keys: control down", "keys: 55 down, 55 up", "keys: control up (refused)", "keys: control up"}},
      {"no key input at all",
       [](FakeKeyboard& k) { k.set_unavailable("could not start simulating input: no X"); },
       "could not start simulating input: no X",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.arrange(rig.keyboard);
    rig.clipboard->set_text("earlier");
    auto result = rig.paste("hello");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);

    std::vector<std::string> expected = {"open", "read", "close", "open", "offer: hello", "close", "sleep 60 ms"};
    // The watch starts only once a key simulator exists, so the case without key input has no
    // watch line.
    if (!c.keys.empty()) expected.push_back("watch for fetch");
    expected.insert(expected.end(), c.keys.begin(), c.keys.end());
    expected.push_back("keep");  // with its data, to outlive the program
    EXPECT_THAT(rig.journal.lines(), ElementsAreArray(expected));
    // On every key failure the transcript, not the earlier text, stays on the clipboard.
    EXPECT_EQ(rig.clipboard->text(), "hello");
  }
}

// A quit that comes while the paste waits for the target lets it put the earlier text back, and
// no paste begins after it.
TEST(PasteJob, AQuitDuringThePasteWaitsForTheRestore) {
  Rig rig;
  rig.clipboard->set_text("earlier");
  std::thread quit;
  // The sleep hook runs at the 60 ms settle, so the quit arrives in the middle of the job.
  auto services = PasteServices{.clipboard = rig.clipboard,
                                .create_key_simulator = [&] { return rig.create_key_simulator(); },
                                .sleep =
                                    [&](std::chrono::nanoseconds) {
                                      // The quit comes while the transcript settles.
                                      quit = std::thread([&] {
                                        // close runs on its own thread because it blocks until the
                                        // running paste has finished.
                                        rig.gate.close();
                                        rig.journal.recorder()("quit done");
                                      });
                                      // Waits until the gate refuses a new begin, which shows the
                                      // quit has taken effect, before the paste goes on.
                                      ASSERT_TRUE(mirelon_dalnik::test::wait_until(
                                          [&] { return !rig.gate.begin(PasteGate::Clock::now()); }, 30s));
                                    },
                                .gate = &rig.gate};
  EXPECT_EQ(paste_via_clipboard("hello", services), Placement::pasted);
  quit.join();
  auto lines = rig.journal.lines();
  ASSERT_GE(lines.size(), 3u);
  // The quit's line comes after the restore, so close waited for it.
  EXPECT_THAT(std::vector(lines.end() - 3, lines.end()), ElementsAre("write: earlier", "close", "quit done"));

  // A later paste is refused, yet the journal shows the clipboard was still read first: the gate
  // is checked after saving and before any offer.
  EXPECT_EQ(paste_via_clipboard("too late", services).error(), "The program is quitting.");
  auto after = rig.journal.lines();
  EXPECT_THAT(std::vector(after.begin() + static_cast<std::ptrdiff_t>(lines.size()), after.end()),
              ElementsAre("open", "read", "close"));
  EXPECT_EQ(rig.clipboard->text(), "earlier");
}

TEST(PasteGate, AQuitWaitsNoLongerThanThePastesDeadline) {
  PasteGate gate;
  // Keeping placing alive holds a paste open with a 50 ms deadline.
  auto placing = gate.begin(PasteGate::Clock::now() + 50ms);
  ASSERT_TRUE(placing);
  gate.close();  // returns although the paste never ends
  EXPECT_FALSE(gate.begin(PasteGate::Clock::now() + 50ms));
}

// Only a fetch by the target after the watch began ends the wait.
TEST(FetchWatch, CountsOnlyTheTargetsFetchSinceTheWatch) {
  constexpr std::uint64_t TARGET = 7, OTHER = 8;
  auto is_target = [](std::uint64_t requestor) { return requestor == TARGET; };
  struct Case {
    const char* name;
    std::vector<std::uint64_t> before_watch, after_watch;
    bool has_target;
    bool counted;
  };
  const Case cases[] = {
      {"the target after the watch", {}, {TARGET}, true, true},
      {"others before and after, then the target", {OTHER}, {OTHER, OTHER, TARGET}, true, true},
      {"only others", {}, {OTHER, OTHER}, true, false},
      {"the target before the watch only", {TARGET}, {OTHER}, true, false},
      {"no application has the focus", {}, {TARGET, OTHER}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FetchWatch watch;
    for (auto requestor : c.before_watch) watch.fetched(requestor);
    // An empty IsTarget stands for no focused application, so no fetch counts.
    watch.watch(c.has_target ? platform::FetchWatch::IsTarget(is_target) : platform::FetchWatch::IsTarget());
    bool any = false;
    // fetched comes first in the || so it is called for every requestor, not only until one
    // counts.
    for (auto requestor : c.after_watch) any = watch.fetched(requestor) || any;
    EXPECT_EQ(any, c.counted);
    // wait(0ms) returns at once with whether a counted fetch has happened.
    EXPECT_EQ(watch.wait(0ms), c.counted);
  }
}

TEST(FetchWatch, ATargetsFetchWakesTheWaitAndANewWatchForgetsIt) {
  platform::FetchWatch watch;
  watch.watch([](std::uint64_t requestor) { return requestor == 1; });
  // The fetch arrives from another thread while wait blocks, and must wake it well before 30 s.
  std::thread owner([&] { watch.fetched(1); });
  EXPECT_TRUE(watch.wait(30s));
  owner.join();
  // A new watch drops the fetch counted under the previous one.
  watch.watch([](std::uint64_t requestor) { return requestor == 1; });
  EXPECT_FALSE(watch.wait(0ms));
}

TEST(ClipboardService, TextThatIsNotUtf8IsRefusedBeforeTheClipboardIsOpened) {
  FakeClipboard clipboard;
  clipboard.set_text("earlier");
  // \xC3 followed by ( is a lead byte without its continuation byte, so the text is not valid
  // UTF-8 and is refused with no open attempt.
  EXPECT_EQ(clipboard.write_clipboard_text("\xC3("),
            std::unexpected(platform::clipboard_unknown_error(platform::CLIPBOARD_PLACE_FAILED)));
  EXPECT_EQ(clipboard.open_attempts(), 0);
  EXPECT_EQ(clipboard.text(), "earlier");
}

TEST(ClipboardService, HeldForAFewAttemptsStillSucceeds) {
  Journal journal;
  int attempts = 0;
  // The sleep hook is built before the clipboard exists, so it reaches the clipboard through this
  // pointer, set just after.
  FakeClipboard* self = nullptr;
  // The other program lets go after the third attempt.
  FakeClipboard clipboard(journal.recorder(), [&](std::chrono::nanoseconds) {
    if (++attempts == 3) self->set_held_by_other(false);
  });
  self = &clipboard;
  clipboard.set_text("earlier");
  clipboard.set_held_by_other(true);
  EXPECT_EQ(clipboard.read_clipboard_text(), "earlier");
  // Held on the first three opens, each followed by a sleep; the third sleep releases it, so the
  // fourth open succeeds.
  EXPECT_EQ(clipboard.open_attempts(), 4);
}

TEST(PasteServicesSetByMain, ReachThePasteJob) {
  auto clipboard = std::make_shared<FakeClipboard>();
  FakeKeyboard keyboard;
  clipboard->set_text("earlier");
  // With the services installed globally, paste_via_clipboard called without services uses them.
  platform::set_clipboard_service(clipboard);
  platform::set_key_simulation_service(keyboard.factory());
  EXPECT_EQ(paste_via_clipboard("hello"), Placement::pasted);
  // Four accepted entries show the keystroke went through the installed keyboard, and the restored
  // text shows the installed clipboard was used.
  EXPECT_EQ(keyboard.accepted().size(), 4u);
  EXPECT_EQ(clipboard->text(), "earlier");
}

}  // namespace
}  // namespace mirelon_dalnik::app
