// The paste job with the X11 backends against a real X server and window manager (run inside
// session.py --wm): a GTK text field receives the paste, and xclip is the other clipboard program.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/paste.hpp"
#include "platform/linux/clipboard_x11.hpp"
#include "platform/linux/key_input_x11.hpp"
#include "wait_until.hpp"

// Last: Xlib defines macros (None, Bool) that clash with GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/linux/x11_display.hpp"

extern char** environ;

namespace mirelon_dalnik::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto WAIT = 30s;

fs::path scratch(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp ? tmp : "/tmp") / ("clipboard-test-" + std::to_string(getpid()) + "-" + name);
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A program of the test, stopped when the handle goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, bool capture = false) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (capture) {
      if (pipe(fds) != 0) throw std::runtime_error("pipe");
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, fds[0]);
      posix_spawn_file_actions_addclose(&actions, fds[1]);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // xclip reports every request and every missing target; the test looks at results only.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int failed = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) close(fds[1]);
    out_ = fds[0];
    if (failed) throw std::runtime_error("cannot start " + argv[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait();
    }
    if (out_ >= 0) close(out_);
  }

  // Everything it writes to standard output until it exits.
  std::string read_all() {
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = read(out_, buffer, sizeof buffer)) != 0;) {
      if (n > 0)
        bytes.append(buffer, static_cast<std::size_t>(n));
      else if (errno != EINTR)
        break;
    }
    return bytes;
  }

  // The first line it writes, or none within WAIT.
  std::optional<std::string> read_line() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{out_, POLLIN, 0};
      if (left <= 0ms || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char c;
      if (read(out_, &c, 1) != 1) return std::nullopt;
      line.push_back(c);
    }
    line.pop_back();
    return line;
  }

  int wait() {
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

struct Output {
  bool ok;
  std::string bytes;
};

// xclip's view of the clipboard in `target`; bounded, so that an owner that never answers fails
// the test instead of hanging it.
Output clipboard_as(const std::string& target = "UTF8_STRING") {
  Child xclip({"timeout", "20", "xclip", "-selection", "clipboard", "-o", "-t", target}, true);
  std::string bytes = xclip.read_all();
  int status = xclip.wait();
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, bytes};
}

bool await(const std::function<bool()>& condition) { return mirelon_dalnik::test::wait_until(condition, WAIT); }

// xclip owning the clipboard with `bytes` in one target, until another program takes it.
std::unique_ptr<Child> xclip_owning(const std::string& bytes, const std::string& target = "UTF8_STRING") {
  static int count = 0;
  auto file = scratch("owned-" + std::to_string(++count));
  write_file(file, bytes);
  auto xclip = std::make_unique<Child>(
      std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()});
  // Until xclip answers: it offers no TIMESTAMP, this process's own owner does. Looking for the
  // target alone would accept our owner still serving the text of the last paste.
  EXPECT_TRUE(await([&] {
    auto targets = clipboard_as("TARGETS");
    return targets.ok && targets.bytes.find(target) != std::string::npos &&
           targets.bytes.find("TIMESTAMP") == std::string::npos;
  })) << "xclip did not take the clipboard";
  return xclip;
}

// How the field reads the clipboard after Ctrl+V: at once, `late_ms` later, or never.
struct FieldReads {
  int late_ms = 0;
  bool never = false;
};
constexpr FieldReads AT_ONCE{};
constexpr FieldReads NEVER{0, true};
constexpr FieldReads late(int ms) { return {ms, false}; }

std::vector<std::string> field_command(const fs::path& file, FieldReads reads) {
  std::vector<std::string> command = {TEXT_FIELD_PROGRAM, file.string()};
  if (reads.never)
    command.push_back("never");
  else if (reads.late_ms > 0)
    command.push_back(std::to_string(reads.late_ms));
  return command;
}

// The text field, focused by the window manager.
class TextField {
 public:
  explicit TextField(FieldReads reads = AT_ONCE)
      : file_(scratch("field-" + std::to_string(++count_))), program_(field_command(file_, reads), true) {
    auto line = program_.read_line();
    EXPECT_EQ(line, "ready") << "the text field did not get the focus";
  }
  std::string text() const { return read_file(file_); }
  // True once Ctrl+V has reached it.
  bool got_keys() { return program_.read_line() == "keys"; }

 private:
  static inline int count_ = 0;
  fs::path file_;
  Child program_;
};

class ClipboardDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // In the program GTK's handler takes the errors of a late request to a requestor window that
    // has gone; here a quiet one does, instead of Xlib's default, which ends the process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    platform::set_clipboard_service(platform::make_x11_clipboard_service());
    platform::set_key_simulation_service(platform::make_xtest_key_input_factory());
  }

  // Pastes into a new field, once, and waits for the field to show `pasted` (the transcript
  // unless told): the earlier text comes back only after the field has fetched it, however late
  // that is.
  void paste_into_field(const std::string& transcript, FieldReads reads = AT_ONCE,
                        std::optional<std::string> pasted = std::nullopt) {
    const std::string& expected = pasted ? *pasted : transcript;
    TextField field(reads);
    auto placed = paste_via_clipboard(transcript);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, Placement::pasted);
    EXPECT_TRUE(await([&] { return field.text() == expected || !field.text().empty(); }));
    EXPECT_TRUE(field.text() == expected)
        << "the field holds " << field.text().size() << " bytes: " << field.text().substr(0, 80);
  }
};

// Another program reading the clipboard's text on an X connection of its own: a clipboard manager
// copying it the moment a new owner takes it, or a reader that polls it every so often.
class ClipboardReader {
 public:
  static std::unique_ptr<ClipboardReader> on_new_owner() {
    return std::unique_ptr<ClipboardReader>(new ClipboardReader({}));
  }
  static std::unique_ptr<ClipboardReader> every(std::chrono::milliseconds period) {
    return std::unique_ptr<ClipboardReader>(new ClipboardReader(period));
  }
  ClipboardReader(const ClipboardReader&) = delete;
  ClipboardReader& operator=(const ClipboardReader&) = delete;
  ~ClipboardReader() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> copies() {
    std::lock_guard lock(mutex_);
    return copies_;
  }

 private:
  explicit ClipboardReader(std::optional<std::chrono::milliseconds> period)
      : period_(period), thread_([this] { run(); }) {}

  void run() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom property = XInternAtom(display, "READER_COPY", False);
    Window last = XGetSelectionOwner(display, clipboard);
    auto next_read = std::chrono::steady_clock::now();
    while (!stop_) {
      Window owner = XGetSelectionOwner(display, clipboard);
      bool due = period_ ? std::chrono::steady_clock::now() >= next_read : owner != last;
      if (owner != None && due) {
        copy(display, window, clipboard, utf8, property);
        if (period_) next_read = std::chrono::steady_clock::now() + *period_;
      }
      last = owner;
      std::this_thread::sleep_for(1ms);
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  }

  void copy(Display* display, Window window, Atom clipboard, Atom utf8, Atom property) {
    XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
    auto deadline = std::chrono::steady_clock::now() + 2s;
    XEvent event;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (event.xselection.property == None) return;
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                             &after, &data) == Success &&
          data) {
        std::lock_guard lock(mutex_);
        copies_.emplace_back(reinterpret_cast<const char*>(data), items);
        XFree(data);
      }
      return;
    }
  }

  std::optional<std::chrono::milliseconds> period_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::vector<std::string> copies_;
  std::thread thread_;
};

// The owner of the earlier text, slow to answer: every reply comes `delay` after the request;
// with `chunks`, the text goes by the incremental protocol in that many parts, each `delay` after
// the requestor asked for it.
class SlowOwner {
 public:
  SlowOwner(std::string text, std::chrono::milliseconds delay, int chunks = 0)
      : text_(std::move(text)), delay_(delay), chunks_(chunks), thread_([this] { run(); }) {
    EXPECT_TRUE(await([this] { return owning_.load(); })) << "the slow owner did not take the clipboard";
  }
  SlowOwner(const SlowOwner&) = delete;
  SlowOwner& operator=(const SlowOwner&) = delete;
  ~SlowOwner() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    // A requestor that gave up may have destroyed its window: the errors are only counted.
    auto connection = platform::X11Display::open();
    if (!connection) return;
    Display* display = connection->get();
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    Atom targets = XInternAtom(display, "TARGETS", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom incr = XInternAtom(display, "INCR", False);
    XSetSelectionOwner(display, clipboard, window, CurrentTime);
    owning_ = XGetSelectionOwner(display, clipboard) == window;
    // The text in chunks: the requestor window and property, and the next part to send.
    Window requestor = None;
    Atom property = None;
    std::size_t sent = 0;
    std::size_t part = chunks_ > 0 ? (text_.size() + chunks_ - 1) / chunks_ : text_.size();
    while (!stop_) {
      if (XPending(display) == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete &&
          event.xproperty.window == requestor && event.xproperty.atom == property) {
        std::this_thread::sleep_for(delay_);
        std::size_t length = std::min(part, text_.size() - sent);
        XChangeProperty(display, requestor, property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data() + sent), static_cast<int>(length));
        sent += length;
        if (length == 0) requestor = None;
        XFlush(display);
        continue;
      }
      if (event.type != SelectionRequest) continue;
      const auto& request = event.xselectionrequest;
      std::this_thread::sleep_for(delay_);
      XEvent reply{};
      reply.xselection = {
          SelectionNotify,  0,           True, display, request.requestor, request.selection, request.target,
          request.property, request.time};
      if (request.target == targets) {
        Atom offered[] = {targets, utf8};
        XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 2);
      } else if (request.target == utf8 && chunks_ == 0) {
        XChangeProperty(display, request.requestor, request.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
      } else if (request.target == utf8) {
        requestor = request.requestor;
        property = request.property;
        sent = 0;
        XSelectInput(display, requestor, PropertyChangeMask);
        long size = static_cast<long>(text_.size());
        XChangeProperty(display, requestor, property, incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
      } else {
        reply.xselection.property = None;
      }
      XSendEvent(display, request.requestor, False, NoEventMask, &reply);
      XFlush(display);
    }
    XDestroyWindow(display, window);
  }

  std::string text_;
  std::chrono::milliseconds delay_;
  int chunks_;
  std::atomic<bool> owning_ = false;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

struct BeforeCase {
  const char* name;
  std::optional<std::string> owned;  // what xclip holds before the paste; none: no owner at all
  std::string target;
  std::string transcript;
  std::string after;  // the clipboard's text once the job is done
};

TEST_F(ClipboardDesktop, PasteArrivesInTheFocusedFieldAndTheEarlierTextComesBack) {
  const BeforeCase cases[] = {
      {"text", "earlier text", "UTF8_STRING", "Grüße aus Dalnik", "earlier text"},
      {"text with a NUL", std::string("up to\0here", 10), "UTF8_STRING", "hello", "up to"},
      {"no owner", std::nullopt, "", "left on the clipboard", "left on the clipboard"},
      {"a picture only", std::string("\x89PNG\r\n\x1a\n", 8), "image/png", "picture gone", "picture gone"},
      {"empty transcript", "earlier text", "UTF8_STRING", "", "earlier text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Child> owner = xclip_owning(c.owned.value_or("gone"), c.owned ? c.target : "UTF8_STRING");
    if (!c.owned) {
      owner.reset();  // its window goes, and with it the selection
      ASSERT_TRUE(await([] { return !clipboard_as("TARGETS").ok; }));
    }
    paste_into_field(c.transcript);
    EXPECT_EQ(clipboard_as().bytes, c.after);
    EXPECT_THAT(clipboard_as("TARGETS").bytes, ::testing::AllOf(::testing::HasSubstr("UTF8_STRING"),
                                                                ::testing::Not(::testing::HasSubstr("image/png"))));
  }
}

// A busy program reads the clipboard long after the keys. Other programs reading it meanwhile (a
// clipboard manager copying the text as it arrives, readers polling it) are not taken for it.
TEST_F(ClipboardDesktop, ASlowTargetGetsTheTranscriptAndThenTheEarlierTextComesBack) {
  std::string large;
  for (int i = 0; large.size() < 400 * 1024; ++i) large += "late line " + std::to_string(i) + " ü\n";
  enum class Beside { nobody, manager, poll_100_ms, poll_500_ms };
  struct LateCase {
    const char* name;
    Beside beside;
    std::string transcript;
  };
  const LateCase cases[] = {
      {"reads 400 ms after the keys", Beside::nobody, "read late"},
      {"reads 400 ms late beside a clipboard manager", Beside::manager, "read late, copied at once"},
      {"reads 400 ms late beside a reader polling every 100 ms", Beside::poll_100_ms, "read late, polled"},
      {"reads 400 ms late beside a reader polling every 500 ms", Beside::poll_500_ms, "read late, polled slowly"},
      {"reads a large text 400 ms late, in chunks", Beside::nobody, large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = xclip_owning("earlier");
    std::unique_ptr<ClipboardReader> reader;
    if (c.beside == Beside::manager) reader = ClipboardReader::on_new_owner();
    if (c.beside == Beside::poll_100_ms) reader = ClipboardReader::every(100ms);
    if (c.beside == Beside::poll_500_ms) reader = ClipboardReader::every(500ms);
    paste_into_field(c.transcript, late(400));
    EXPECT_EQ(clipboard_as().bytes, "earlier");
    // The manager copied the transcript when it arrived.
    if (c.beside == Beside::manager) {
      EXPECT_THAT(reader->copies(), ::testing::Contains(c.transcript));
    }
  }
}

// Nobody pastes (a field that takes Ctrl+V but never reads, as a terminal does; nothing focused
// at all; readers polling meanwhile): the transcript stays on the clipboard for the user to paste
// by hand, and the earlier text is not put back over it.
TEST_F(ClipboardDesktop, WithoutAFetchByTheTargetTheTranscriptStaysOnTheClipboard) {
  struct NoFetchCase {
    const char* name;
    bool field;
    bool poller;
  };
  const NoFetchCase cases[] = {
      {"a field that never reads", true, false},
      {"a field that never reads, beside a reader polling every 100 ms", true, true},
      {"no field", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = xclip_owning("earlier");
    std::optional<TextField> field;
    if (c.field) field.emplace(NEVER);
    std::unique_ptr<ClipboardReader> reader;
    if (c.poller) reader = ClipboardReader::every(100ms);
    auto placed = paste_via_clipboard("never fetched");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, Placement::left_on_clipboard);
    EXPECT_EQ(clipboard_as().bytes, "never fetched");
    if (field) {
      EXPECT_TRUE(field->got_keys());
      EXPECT_EQ(field->text(), "");
    }
  }
}

// The earlier text's owner takes its time: its first answer comes late, or its text comes in
// chunks spread over seconds. The earlier text is read whole and comes back.
TEST_F(ClipboardDesktop, ASlowOwnerOfTheEarlierTextGetsItBack) {
  std::string chunked;
  for (int i = 0; chunked.size() < 64 * 1024; ++i) chunked += "slow line " + std::to_string(i) + "\n";
  struct SlowCase {
    const char* name;
    std::string earlier;
    std::chrono::milliseconds delay;
    int chunks;
  };
  const SlowCase cases[] = {
      {"answers after 1.2 s", "earlier, slowly", 1200ms, 0},
      {"sends ten chunks 400 ms apart", chunked, 400ms, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowOwner owner(c.earlier, c.delay, c.chunks);
    paste_into_field("after a slow owner");
    auto after = clipboard_as();
    EXPECT_EQ(after.bytes.size(), c.earlier.size());
    EXPECT_TRUE(after.bytes == c.earlier);
  }
}

// NUL characters are left out: the field gets the whole text on both sides of them.
TEST_F(ClipboardDesktop, ATranscriptWithANulPastesWhole) {
  auto owner = xclip_owning("earlier");
  paste_into_field(std::string("before\0after\0", 13), AT_ONCE, "beforeafter");
  EXPECT_EQ(clipboard_as().bytes, "earlier");
}

// The program quits while the paste waits for a slow field: the quit returns only once the field
// has fetched the transcript and the earlier text is back.
TEST_F(ClipboardDesktop, AQuitDuringThePasteWaitLetsItFinish) {
  auto owner = xclip_owning("earlier");
  TextField field(late(1000));
  PasteGate gate;
  auto services = program_paste_services();
  services.gate = &gate;
  auto paste = std::async(std::launch::async, [&] { return paste_via_clipboard("before the quit", services); });
  ASSERT_TRUE(field.got_keys());
  gate.close();
  // Done when the quit returns: the field has fetched it (and shows it a moment later), and the
  // earlier text is back.
  EXPECT_EQ(clipboard_as().bytes, "earlier");
  EXPECT_EQ(paste.get(), Placement::pasted);
  EXPECT_TRUE(await([&] { return field.text() == "before the quit"; }));
}

TEST_F(ClipboardDesktop, LargeTextsGoBothWaysIncrementally) {
  std::string earlier, transcript;
  for (int i = 0; earlier.size() < 1024 * 1024; ++i) earlier += "earlier line " + std::to_string(i) + " é\n";
  for (int i = 0; transcript.size() < 300 * 1024; ++i) transcript += "dictated " + std::to_string(i) + " ü ";
  auto owner = xclip_owning(earlier);
  paste_into_field(transcript);
  auto after = clipboard_as();
  EXPECT_TRUE(after.ok);
  EXPECT_EQ(after.bytes.size(), earlier.size());
  EXPECT_TRUE(after.bytes == earlier);
}

TEST_F(ClipboardDesktop, AnotherProgramTakingTheClipboardIsRespected) {
  auto first = xclip_owning("before");
  paste_into_field("mine");
  ASSERT_EQ(clipboard_as().bytes, "before");  // now served by this process

  auto theirs = xclip_owning("theirs");
  EXPECT_EQ(platform::clipboard_service()->read_clipboard_text(), "theirs");
  EXPECT_EQ(clipboard_as().bytes, "theirs");

  // The next paste puts their text back, as it does with any earlier text.
  paste_into_field("again");
  EXPECT_EQ(clipboard_as().bytes, "theirs");
}

TEST_F(ClipboardDesktop, EveryTextTargetServesTheText) {
  ASSERT_TRUE(platform::clipboard_service()->write_clipboard_text("Grüße €"));
  EXPECT_EQ(clipboard_as("UTF8_STRING").bytes, "Grüße €");
  EXPECT_EQ(clipboard_as("TEXT").bytes, "Grüße €");
  EXPECT_EQ(clipboard_as("text/plain;charset=utf-8").bytes, "Grüße €");
  EXPECT_EQ(clipboard_as("STRING").bytes,
            "Gr\xFC\xDF"
            "e ?");  // Latin-1
  EXPECT_THAT(clipboard_as("TARGETS").bytes,
              ::testing::AllOf(::testing::HasSubstr("TARGETS"), ::testing::HasSubstr("TIMESTAMP"),
                               ::testing::HasSubstr("UTF8_STRING"), ::testing::HasSubstr("STRING"),
                               ::testing::HasSubstr("TEXT"), ::testing::HasSubstr("text/plain;charset=utf-8")));
  EXPECT_TRUE(clipboard_as("TIMESTAMP").ok);
  EXPECT_FALSE(clipboard_as("image/png").ok);
}

TEST_F(ClipboardDesktop, ACharacterWithoutAKeyInTheLayoutIsInvalidInput) {
  auto keys = platform::create_key_simulator();
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->send_character_click(U'\u0416'),  // Cyrillic Zhe: not on the server's US layout
            std::unexpected("you tried to simulate invalid input: (key state could not be converted to u32)"));
}

}  // namespace
}  // namespace mirelon_dalnik::app
