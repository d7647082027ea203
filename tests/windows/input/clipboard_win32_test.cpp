#include "platform/windows/clipboard_win32.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "outcome.hpp"
#include "peer_process.hpp"
#include "wait_until.hpp"

namespace mirelon_dalnik::platform {
namespace {

using testing_peer::error;
using testing_peer::outcome;
using testing_peer::PeerProcess;

// U+00FC, U+1F600 (a surrogate pair outside the Basic Multilingual Plane) and U+1D11E.
constexpr const char* WIDE_TEXT =
    "Gr\xC3\xBC\xC3\x9F"
    "e \xF0\x9F\x98\x80 \xF0\x9D\x84\x9E";
const std::vector<unsigned> WIDE_UNITS = {0x47, 0x72, 0xFC, 0xDF, 0x65, 0x20, 0xD83D, 0xDE00, 0x20, 0xD834, 0xDD1E};

// CF_UNICODETEXT and the formats the system derives from it by itself.
constexpr unsigned TEXT_FORMATS[] = {CF_UNICODETEXT, CF_TEXT, CF_OEMTEXT, CF_LOCALE};

std::wstring hex_list(const std::vector<unsigned>& units) {
  std::wstring list;
  for (unsigned unit : units) {
    wchar_t hex[8];
    std::swprintf(hex, 8, L"%x", unit);
    if (!list.empty()) list += L',';
    list += hex;
  }
  return list;
}

std::vector<unsigned> numbers_after(const std::string& line, const std::string& word, int base) {
  std::istringstream in(line);
  std::string first;
  in >> first;
  EXPECT_EQ(first, word) << line;
  std::vector<unsigned> numbers;
  std::string number;
  while (in >> number) numbers.push_back(static_cast<unsigned>(std::stoul(number, nullptr, base)));
  return numbers;
}

void peer_writes(const std::wstring& arguments) {
  PeerProcess peer(L"clip-write " + arguments);
  ASSERT_TRUE(peer.started());
  EXPECT_EQ(peer.read_line(), "written");
  EXPECT_EQ(peer.finish(), 0u);
}

class Win32ClipboardTest : public testing::Test {
 protected:
  std::shared_ptr<ClipboardService> clipboard_ = make_win32_clipboard_service();
};

TEST_F(Win32ClipboardTest, WrittenTextIsThePeersOneUnicodeText) {
  // A text and a format of another kind, both to be replaced.
  peer_writes(hex_list({0x6F, 0x6C, 0x64}) + L" extra");
  ASSERT_EQ(outcome(clipboard_->write_clipboard_text(WIDE_TEXT)), "ok");

  PeerProcess peer(L"clip-read");
  ASSERT_TRUE(peer.started());
  EXPECT_EQ(numbers_after(peer.read_line(), "text", 16), WIDE_UNITS);
  for (unsigned format : numbers_after(peer.read_line(), "formats", 10))
    EXPECT_NE(std::ranges::find(TEXT_FORMATS, format), std::end(TEXT_FORMATS)) << "format " << format;
  EXPECT_EQ(peer.finish(), 0u);
}

struct ReadCase {
  const char* name;
  std::wstring peer_arguments;
  std::string read;  // as outcome() shows it
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class PeerTextTable : public Win32ClipboardTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(PeerTextTable, IsRead) {
  peer_writes(GetParam().peer_arguments);
  EXPECT_EQ(outcome(clipboard_->read_clipboard_text()), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(
    Clipboard, PeerTextTable,
    testing::Values(ReadCase{"beyond_bmp", hex_list(WIDE_UNITS), std::string("text: ") + WIDE_TEXT},
                    ReadCase{"cut_at_nul", hex_list({0x61, 0x62, 0x0, 0x63}), "text: ab"},
                    ReadCase{"empty", hex_list({0x0}), "text: "},
                    ReadCase{"lone_surrogate", hex_list({0x61, 0xD83D}),
                             error(clipboard_unknown_error("the clipboard text is not valid UTF-16"))},
                    ReadCase{"no_text", L"- extra", error(CLIPBOARD_NO_TEXT)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Win32ClipboardTest, HeldByPeerAfterTheAttemptsAndFreeAgainWhenItCloses) {
  PeerProcess peer(L"clip-hold");
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.read_line(), "held");
  EXPECT_EQ(outcome(clipboard_->write_clipboard_text("new")), error(CLIPBOARD_HELD));
  EXPECT_EQ(outcome(clipboard_->read_clipboard_text()), error(CLIPBOARD_HELD));

  EXPECT_EQ(peer.finish(), 0u);
  EXPECT_EQ(outcome(clipboard_->write_clipboard_text("new")), "ok");
  EXPECT_EQ(outcome(clipboard_->read_clipboard_text()), "text: new");
}

constexpr const char* OFFERED_UNITS = "text 006f 0066 0066 0065 0072 0065 0064";  // "offered"

// The peer reading the clipboard once, as `mode` says; its text line.
std::string read_by_peer(const std::wstring& mode) {
  PeerProcess peer(mode);
  EXPECT_TRUE(peer.started());
  auto line = peer.read_line();
  (void)peer.read_line();  // formats
  EXPECT_EQ(peer.finish(), 0u);
  return line;
}

// A program in the foreground, reading the clipboard when told.
class TargetPeer {
 public:
  TargetPeer() : peer_(L"clip-target") { EXPECT_EQ(peer_.read_line(), "foreground"); }
  std::string read() {
    peer_.write_line("read");
    return peer_.read_line();
  }

 private:
  PeerProcess peer_;
};

// The offered text is rendered when a program fetches it: the foreground program's fetch after
// the watch is seen, however late; one that came before the watch is not.
TEST_F(Win32ClipboardTest, AFetchByTheTargetAfterTheWatchIsSeenAndAnEarlierOneIsNot) {
  TargetPeer target;
  ASSERT_EQ(outcome(clipboard_->offer_clipboard_text("offered")), "ok");
  clipboard_->watch_for_fetch();
  EXPECT_FALSE(clipboard_->wait_for_fetch(std::chrono::milliseconds(400))) << "nobody has fetched it yet";
  EXPECT_EQ(target.read(), OFFERED_UNITS);  // 400 ms after the watch
  EXPECT_TRUE(clipboard_->wait_for_fetch(std::chrono::seconds(3)));

  ASSERT_EQ(outcome(clipboard_->offer_clipboard_text("offered")), "ok");
  EXPECT_EQ(target.read(), OFFERED_UNITS);  // before the watch
  clipboard_->watch_for_fetch();
  EXPECT_FALSE(clipboard_->wait_for_fetch(std::chrono::milliseconds(400)));
}

// Another program reading the clipboard meanwhile (with a window of its own, so that only its
// process tells it apart) gets the text and does not end the wait. The text is then offered anew,
// without its data, so a later fetch by the target is still seen; a read that comes before that
// (within moments of the other program's) gets the data unseen, and the target reads again.
TEST_F(Win32ClipboardTest, OnlyAFetchByTheForegroundProcessCounts) {
  TargetPeer target;
  ASSERT_EQ(outcome(clipboard_->offer_clipboard_text("offered")), "ok");
  clipboard_->watch_for_fetch();
  for (int read = 1; read <= 2; ++read) {
    SCOPED_TRACE(read);
    EXPECT_EQ(read_by_peer(L"clip-read window"), OFFERED_UNITS);
    EXPECT_FALSE(clipboard_->wait_for_fetch(std::chrono::milliseconds(0)));
  }
  EXPECT_TRUE(mirelon_dalnik::test::wait_until(
      [&] {
        EXPECT_EQ(target.read(), OFFERED_UNITS);
        return clipboard_->wait_for_fetch(std::chrono::milliseconds(0));
      },
      std::chrono::seconds(30)));
}

// Kept, the text is on the clipboard with its data, whoever asks for it afterwards.
TEST_F(Win32ClipboardTest, AKeptOfferIsAnOrdinaryText) {
  ASSERT_EQ(outcome(clipboard_->offer_clipboard_text("kept")), "ok");
  clipboard_->watch_for_fetch();
  clipboard_->keep_offered_text();
  EXPECT_EQ(outcome(clipboard_->read_clipboard_text()), "text: kept");
  EXPECT_FALSE(clipboard_->wait_for_fetch(std::chrono::milliseconds(100))) << "keeping is no fetch";
}

}  // namespace
}  // namespace mirelon_dalnik::platform
