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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include <X11/Xlib.h>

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

std::vector<std::string> field_command(const fs::path& file, int late_ms) {
  std::vector<std::string> command = {TEXT_FIELD_PROGRAM, file.string()};
  if (late_ms > 0) command.push_back(std::to_string(late_ms));
  return command;
}

// The text field, focused by the window manager; with `late_ms`, a slow program that reads the
// clipboard that long after Ctrl+V.
class TextField {
 public:
  explicit TextField(int late_ms = 0)
      : file_(scratch("field-" + std::to_string(++count_))), program_(field_command(file_, late_ms), true) {
    auto line = program_.read_line();
    EXPECT_EQ(line, "ready") << "the text field did not get the focus";
  }
  std::string text() const { return read_file(file_); }

 private:
  static inline int count_ = 0;
  fs::path file_;
  Child program_;
};

class ClipboardDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::set_clipboard_service(platform::make_x11_clipboard_service());
    platform::set_key_simulation_service(platform::make_xtest_key_input_factory());
  }

  // Pastes into a new field, once, and waits for the field to show the transcript: the earlier
  // text comes back only after the field has fetched it, however late that is.
  void paste_into_field(const std::string& transcript, int late_ms = 0) {
    TextField field(late_ms);
    auto placed = paste_via_clipboard(transcript);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_TRUE(await([&] { return field.text() == transcript || !field.text().empty(); }));
    EXPECT_TRUE(field.text() == transcript)
        << "the field holds " << field.text().size() << " bytes: " << field.text().substr(0, 80);
  }
};

// A clipboard manager: it copies the clipboard's text the moment a new owner takes it, on an X
// connection of its own.
class ClipboardManager {
 public:
  ClipboardManager() : thread_([this] { run(); }) {}
  ClipboardManager(const ClipboardManager&) = delete;
  ClipboardManager& operator=(const ClipboardManager&) = delete;
  ~ClipboardManager() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> copies() {
    std::lock_guard lock(mutex_);
    return copies_;
  }

 private:
  void run() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom property = XInternAtom(display, "MANAGER_COPY", False);
    Window last = XGetSelectionOwner(display, clipboard);
    while (!stop_) {
      Window owner = XGetSelectionOwner(display, clipboard);
      if (owner != None && owner != last) copy(display, window, clipboard, utf8, property);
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

  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::vector<std::string> copies_;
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

// A busy program reads the clipboard long after the keys; a clipboard manager copying the text as
// it arrives is not taken for it.
TEST_F(ClipboardDesktop, ASlowTargetGetsTheTranscriptAndThenTheEarlierTextComesBack) {
  std::string large;
  for (int i = 0; large.size() < 400 * 1024; ++i) large += "late line " + std::to_string(i) + " ü\n";
  struct LateCase {
    const char* name;
    int late_ms;
    bool manager;
    std::string transcript;
  };
  const LateCase cases[] = {
      {"reads 400 ms after the keys", 400, false, "read late"},
      {"reads 400 ms late beside a clipboard manager", 400, true, "read late, copied at once"},
      {"reads a large text 400 ms late, in chunks", 400, false, large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = xclip_owning("earlier");
    std::optional<ClipboardManager> manager;
    if (c.manager) manager.emplace();
    paste_into_field(c.transcript, c.late_ms);
    EXPECT_EQ(clipboard_as().bytes, "earlier");
    if (manager) {
      // It copied the transcript when it arrived.
      EXPECT_THAT(manager->copies(), ::testing::Contains(c.transcript));
    }
  }
}

// No program asks for the transcript (nothing has the focus): the earlier text still comes back.
TEST_F(ClipboardDesktop, WithoutAFetchTheEarlierTextComesBackAfterTheFallbackTime) {
  auto owner = xclip_owning("earlier");
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(paste_via_clipboard("nobody asked"));
  EXPECT_GE(std::chrono::steady_clock::now() - began, PASTE_FETCH_TIMEOUT);
  EXPECT_EQ(clipboard_as().bytes, "earlier");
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
