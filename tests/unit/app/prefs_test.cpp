/*
 * Covers the preferences file: its default, its exact bytes, the rules that accept or refuse a
 * file, and where it lives. Fixture tests work in a fresh folder under the system temporary
 * folder. The failure cases run in a forked child that enters a private mount namespace and mounts
 * a small tmpfs, so a full or read-only disk can be staged without touching the machine. The
 * child's report comes back through a pipe, and a child that cannot get the namespace makes the
 * test skip. A kill loop checks that a writer stopped at any moment leaves one whole file.
 */
#include "app/prefs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace mirelon_dalnik::app {
namespace {

namespace fs = std::filesystem;

// Builds Prefs from a hotkey and the sounds flag, in that field order.
Prefs prefs(std::string hotkey, bool sounds) { return Prefs{std::move(hotkey), sounds}; }

class TempDir : public testing::Test {
 protected:
  // The folder name holds the process id and the test name. Anything left there from an earlier
  // run is removed first.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("prefs-test-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads the whole file in binary mode; a missing file gives an empty string.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Lists everything under the folder, nested entries included, so stray temporary files show up.
  std::vector<fs::path> listing() const {
    std::vector<fs::path> entries;
    for (auto& e : fs::recursive_directory_iterator(dir_)) entries.push_back(e.path());
    return entries;
  }

  fs::path dir_;
};

TEST(Prefs, DefaultIsCtrlSpaceWithSounds) {
  EXPECT_EQ(default_prefs(), prefs("ctrl+space", true));
  EXPECT_EQ(expected_prefs(), "struct Prefs");
}

// The 46 bytes are "{\n" (2) + the hotkey line (26) + the sounds line (17) + "}" (1), with no
// final newline. For "f9" and false the two lines are 18 bytes each, giving 39.
TEST(Prefs, FileBytesAndCompactForm) {
  EXPECT_EQ(prefs_file_bytes(default_prefs()), "{\n  \"hotkey\": \"ctrl+space\",\n  \"sounds\": true\n}");
  EXPECT_EQ(prefs_file_bytes(default_prefs()).size(), 46u);
  EXPECT_EQ(prefs_file_bytes(prefs("f9", false)).size(), 39u);

  // prefs_to_json appends to the string it is given. The leading "[" survives, and the size is 1
  // plus the 37-byte compact record.
  std::string writer = "[";
  prefs_to_json(default_prefs(), writer);
  EXPECT_EQ(writer, R"([{"hotkey":"ctrl+space","sounds":true})");
  EXPECT_EQ(writer.size(), 1u + 37u);
  std::string compact;
  prefs_to_json(prefs("f9", false), compact);
  EXPECT_EQ(compact, R"({"hotkey":"f9","sounds":false})");
  EXPECT_EQ(compact.size(), 30u);
}

struct ParseCase {
  const char* name;
  std::string bytes;
  std::optional<Prefs> expected;
};

class ParsePrefs : public testing::TestWithParam<ParseCase> {};

// Each case gives the file's bytes and the Prefs expected from them, or nullopt where the file
// must be refused.
TEST_P(ParsePrefs, FollowsTheReadingRules) { EXPECT_EQ(parse_prefs(GetParam().bytes), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ParsePrefs,
    testing::Values(ParseCase{"as_written", "{\n  \"hotkey\": \"f9\",\n  \"sounds\": false\n}", prefs("f9", false)},
                    ParseCase{"keys_reversed", R"({"sounds":false,"hotkey":"f9"})", prefs("f9", false)},
                    ParseCase{"extra_nested_object", R"({"hotkey":"f9","x":{"a":[1,{"b":null}]},"sounds":true})",
                              prefs("f9", true)},
                    ParseCase{"extra_nested_array", R"({"hotkey":"f9","sounds":true,"x":[[],{}]})", prefs("f9", true)},
                    ParseCase{"two_element_array", R"(["f9",false])", prefs("f9", false)},
                    ParseCase{"empty_hotkey", R"({"hotkey":"","sounds":true})", prefs("", true)},
                    ParseCase{"escaped_hotkey", R"({"hotkey":"a\"b\nc\u00e9","sounds":true})",
                              prefs("a\"b\nc\xC3\xA9", true)},
                    ParseCase{"missing_sounds", R"({"hotkey":"f9"})", std::nullopt},
                    ParseCase{"sounds_zero", R"({"hotkey":"f9","sounds":0})", std::nullopt},
                    ParseCase{"sounds_text", R"({"hotkey":"f9","sounds":"false"})", std::nullopt},
                    ParseCase{"sounds_null", R"({"hotkey":"f9","sounds":null})", std::nullopt},
                    ParseCase{"key_case_differs", R"({"Hotkey":"f9","sounds":true})", std::nullopt},
                    ParseCase{"hotkey_twice", R"({"hotkey":"f9","hotkey":"f9","sounds":true})", std::nullopt},
                    ParseCase{"empty_file", "", std::nullopt}, ParseCase{"null", "null", std::nullopt},
                    ParseCase{"string", R"("f9")", std::nullopt},
                    ParseCase{"one_element_array", R"(["f9"])", std::nullopt},
                    ParseCase{"three_element_array", R"(["f9",false,1])", std::nullopt},
                    ParseCase{"byte_order_mark", "\xEF\xBB\xBF{\"hotkey\":\"f9\",\"sounds\":true}", std::nullopt},
                    ParseCase{"invalid_utf8", "{\"hotkey\":\"\xC3\",\"sounds\":true}", std::nullopt},
                    ParseCase{"trailing_text", R"({"hotkey":"f9","sounds":true},)", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

using PrefsFile = TempDir;

TEST_F(PrefsFile, WritesExactBytesAndReadsThemBack) {
  const fs::path path = dir_ / "prefs.json";
  // Each write replaces the file. The bytes read back must be exactly prefs_file_bytes and must
  // parse back to the same Prefs.
  for (const Prefs& p : {prefs("a\"b\nc", false), prefs("f9", true), default_prefs()}) {
    ASSERT_TRUE(write_prefs_file(path, p).has_value());
    EXPECT_EQ(read(path), prefs_file_bytes(p));
    EXPECT_EQ(read_prefs_file(path), p);
  }
  EXPECT_EQ(fs::file_size(path), 46u);  // a longer file was replaced
  // Only the file itself remains, so a successful write leaves no temporary file.
  EXPECT_EQ(listing(), std::vector<fs::path>{path}) << "nothing left beside it";
}

// The error text is PREFS_NOT_SAVED followed by the system's message for the failure.
TEST_F(PrefsFile, WriteFailsWhenTheFolderIsMissing) {
  EXPECT_EQ(write_prefs_file(dir_ / "missing" / "prefs.json", default_prefs()),
            std::unexpected(std::string(PREFS_NOT_SAVED) + "No such file or directory"));
  EXPECT_EQ(write_prefs_file(dir_, default_prefs()), std::unexpected(std::string(PREFS_NOT_SAVED) + "Is a directory"));
  EXPECT_EQ(listing(), std::vector<fs::path>{}) << "no temporary file left behind";
}

// A refused file reads as the defaults and is not rewritten.
TEST_F(PrefsFile, DamagedFileGivesDefaultsAndStaysAsItWas) {
  const fs::path path = dir_ / "prefs.json";
  write(path, R"(["f9"])");
  EXPECT_EQ(read_prefs_file(path), default_prefs());
  EXPECT_EQ(read(path), R"(["f9"])");
}

// Bytes this process has read through system calls so far.
std::size_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::size_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// The record padded with spaces up to PREFS_MAX_BYTES still parses, so trailing whitespace is
// allowed and the cap is inclusive. One byte more and the file is refused.
TEST_F(PrefsFile, FileOverTheCapIsDamagedAndIsNotReadWhole) {
  const fs::path path = dir_ / "prefs.json";
  const std::string record = R"({"hotkey":"f9","sounds":false})";
  write(path, record + std::string(PREFS_MAX_BYTES - record.size(), ' '));
  EXPECT_EQ(read_prefs_file(path), prefs("f9", false)) << "exactly at the cap";
  write(path, record + std::string(PREFS_MAX_BYTES - record.size() + 1, ' '));
  EXPECT_EQ(read_prefs_file(path), default_prefs()) << "one byte over";

  // 1 GiB, sparse: only what the reader asks for is ever read.
  write(path, record);
  // resize_file extends the file with a hole, so it reports 1 GiB (1 << 30 bytes) without taking
  // the disk space.
  fs::resize_file(path, std::uintmax_t{1} << 30);
  const std::size_t before = bytes_read_so_far();
  EXPECT_EQ(read_prefs_file(path), default_prefs());
  // The process reads less than four times the cap during the call. This shows the reader stopped
  // near the cap instead of reading the whole gigabyte.
  EXPECT_LT(bytes_read_so_far() - before, 4 * PREFS_MAX_BYTES);
  EXPECT_EQ(fs::file_size(path), std::uintmax_t{1} << 30) << "left as it was";
}

// Reading creates neither the file nor its folder.
TEST_F(PrefsFile, MissingFileOrFolderInItsPlaceGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(read_prefs_file(dir_ / "prefs.json"), default_prefs());
  EXPECT_TRUE(listing().empty());

  // A folder where the file should be also gives the defaults, and the folder is left in place.
  fs::create_directory(dir_ / "prefs.json");
  EXPECT_EQ(read_prefs_file(dir_ / "prefs.json"), default_prefs());
  EXPECT_EQ(listing(), std::vector<fs::path>{dir_ / "prefs.json"});
}

// ---- a write that fails leaves the old file whole

constexpr std::string_view OLD_FILE = "{\n  \"hotkey\": \"f9\",\n  \"sounds\": false\n}";

// Writes the whole text to `path`; false on any failure.
bool put(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

// A private mount namespace for this (forked, single-threaded) process: as root directly, else
// inside a user namespace of its own. Mounts made in it go away when the process ends.
std::string enter_private_mounts() {
  // A plain mount namespace needs privilege. When that is refused, a new user namespace created
  // alongside it gives this process the privilege inside it.
  if (::unshare(CLONE_NEWNS) != 0) {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "no mount namespace: " + std::string(strerror(errno));
    // Maps the caller's user and group to root inside the new user namespace. An unprivileged
    // process must set setgroups to deny before it may write gid_map.
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "no user namespace mapping";
  }
  // Nothing mounted here may reach the machine's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mounts stay shared";
  // Empty text means the namespace is ready.
  return {};
}

// Runs `body` in a child process; its text (empty for success) comes back through a pipe. A
// child that cannot set up its mounts says so with a leading "skip: ".
std::string in_child(const std::function<std::string()>& body) {
  // The parent closes its write end, so the read loop ends when the child's copy closes at exit.
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  pid_t child = ::fork();
  // The child ends through _exit, so it runs no exit handlers or test teardown of its own.
  if (child == 0) {
    ::close(out[0]);
    std::string text = body();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char chunk[512];
  // Reads until end of file, collecting everything the child wrote.
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A crash or non-zero status is noted after the text, so even an empty report then fails the
  // test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " (the child did not end normally)";
  return text;
}

// A tmpfs of two pages over `dir` holding the old file; `spoil` then takes the room or the right
// to write. The write must fail with `reason` and leave the old file and nothing else.
struct RefusedWrite {
  const char* name;
  // spoil runs on the mounted folder after the old file is written. reason is the system message
  // expected after PREFS_NOT_SAVED.
  std::function<void(const fs::path& dir)> spoil;
  std::string reason;
  // Lets gtest print a case by its name, since the function member cannot be printed.
  friend void PrintTo(const RefusedWrite& c, std::ostream* out) { *out << c.name; }
};

// Writes 4096-byte blocks into a filler file until a write fails, taking whatever room is left in
// the 8 KiB tmpfs.
void fill_up(const fs::path& dir) {
  int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

// Remounts the tmpfs read-only, repeating its size option; the result is not checked.
void make_read_only(const fs::path& dir) { ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=8k"); }

class RefusedPrefsWrite : public TempDir, public testing::WithParamInterface<RefusedWrite> {};

TEST_P(RefusedPrefsWrite, LeavesTheOldFileWholeAndSaysWhy) {
  const auto& c = GetParam();
  const fs::path dir = dir_;
  // The new file needs more room than the old one, so that truncating the old one cannot make it.
  const Prefs wanted = prefs(std::string(6000, 'k'), true);
  // Everything that touches mounts runs in the child, whose namespace goes away when it ends. The
  // child returns one report entry per problem, or empty text when every check holds.
  std::string result = in_child([&]() -> std::string {
    if (auto entered = enter_private_mounts(); !entered.empty()) return "skip: " + entered;
    // size=8k is the two pages of room that the old file and the filler share.
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8k") != 0)
      return "skip: no tmpfs: " + std::string(strerror(errno));
    const fs::path path = dir / "prefs.json";
    if (!put(path, OLD_FILE)) return "the old file could not be put in place";
    c.spoil(dir);
    auto written = write_prefs_file(path, wanted);
    std::string report;
    if (written) report += "the write reported success; ";
    if (!written && written.error() != std::string(PREFS_NOT_SAVED) + c.reason)
      report += "its text was \"" + written.error() + "\"; ";
    std::string now = TempDir::read(path);
    if (now != OLD_FILE) report += "the file now holds " + std::to_string(now.size()) + " bytes; ";
    // The filler from fill_up is expected; any other name is a leftover temporary file.
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "prefs.json" && e.path().filename() != "filler")
        report += "left behind: " + e.path().filename().string() + "; ";
    return report;
  });
  // A child without namespaces or tmpfs reports "skip: ", which becomes a skipped test rather than
  // a failure.
  if (result.starts_with("skip: ")) GTEST_SKIP() << result;
  EXPECT_EQ(result, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedPrefsWrite,
                         testing::Values(RefusedWrite{"full_disk", fill_up, "No space left on device"},
                                         RefusedWrite{"read_only_folder", make_read_only, "Read-only file system"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer killed at any moment, between the write and the rename included, leaves one of the
// two files whole: never an empty or a partial one.
TEST_F(PrefsFile, AWriterKilledAtAnyMomentLeavesAWholeFile) {
  const fs::path path = dir_ / "prefs.json";
  // b's 3000-character hotkey makes its file much longer than a's, so a partial write of b differs
  // from both.
  const Prefs a = prefs("ctrl+shift+space", false), b = prefs(std::string(3000, 'b'), true);
  ASSERT_TRUE(write_prefs_file(path, a));
  // A fixed seed makes the pauses before each kill repeat from run to run.
  std::mt19937 random(12345);
  constexpr int KILLS = 300;
  int whole = 0, between = 0;
  std::vector<std::string> damaged;
  for (int i = 0; i < KILLS; ++i) {
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    pid_t child = ::fork();
    // The child writes b once, signals through the pipe, then alternates until killed: n = 0
    // writes b, odd n writes a, even n writes b.
    if (child == 0) {
      // Writing from the start: a slow fork (under a sanitizer) must not eat the time before the kill.
      (void)write_prefs_file(path, b);
      (void)!::write(started[1], "w", 1);
      for (int n = 0;; ++n) (void)write_prefs_file(path, n % 2 ? a : b);
    }
    char byte;
    // Waits for the child's single byte, so every kill comes after at least one full write.
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::close(started[0]);
    ::close(started[1]);
    // A random pause of 0 to 1999 microseconds spreads the kills across the write cycle.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::string now = read(path);
    // Anything other than the exact bytes of a or b counts as damaged and is recorded by its size.
    if (now == prefs_file_bytes(a) || now == prefs_file_bytes(b))
      ++whole;
    else
      damaged.push_back(std::to_string(now.size()) + " bytes");
    // A temporary file left beside it: the kill came between its creation and the rename.
    for (auto& e : fs::directory_iterator(dir_))
      if (e.path() != path) {
        ++between;
        // The leftover is removed so the next round starts with only the file.
        fs::remove(e.path());
      }
  }
  EXPECT_EQ(whole, KILLS) << testing::PrintToString(damaged);
  // At least one kill must land in that window, or the test never exercised it.
  EXPECT_GT(between, 0) << "no kill came between the write and the rename";
  std::printf("[ figures ] %d kills: %d whole, %d between write and rename\n", KILLS, whole, between);
}

using PrefsPath = TempDir;

TEST_F(PrefsPath, MakesTheConfigurationFolderWithItsParents) {
  const fs::path folder = dir_ / "config" / "io.mirelon.dalnik";
  // prefs_path_in makes the folder with its parents and returns prefs.json inside it. A second
  // call on the existing folder gives the same path.
  EXPECT_EQ(prefs_path_in(folder.string()), folder / "prefs.json");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(prefs_path_in(folder.string()), folder / "prefs.json");  // existing folder is fine
}

TEST_F(PrefsPath, FallsBackToTheTemporaryFolder) {
  // The temporary folder comes from TMPDIR; point it here, and back afterwards.
  const char* saved = std::getenv("TMPDIR");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  // On POSIX, temp_directory_path reads TMPDIR, so pointing it at the test folder keeps the
  // fallback inside it. The old value is restored right after the call, before any check runs.
  ASSERT_EQ(::setenv("TMPDIR", dir_.c_str(), 1), 0);
  // Without a configuration folder, the path falls back to a "mirelon-dalnik" folder under the
  // temporary folder.
  const fs::path path = prefs_path_in(std::unexpected("no home folder"));
  previous ? ::setenv("TMPDIR", previous->c_str(), 1) : ::unsetenv("TMPDIR");
  EXPECT_EQ(path, dir_ / "mirelon-dalnik" / "prefs.json");
  EXPECT_TRUE(fs::is_directory(dir_ / "mirelon-dalnik"));
}

TEST_F(PrefsPath, FolderThatCannotBeMadeIsIgnored) {
  write(dir_ / "file", "x");
  // A file stands where a parent folder should be. The path is still returned, and only the later
  // write fails.
  EXPECT_EQ(prefs_path_in((dir_ / "file" / "sub").string()), dir_ / "file" / "sub" / "prefs.json");
  EXPECT_FALSE(write_prefs_file(dir_ / "file" / "sub" / "prefs.json", default_prefs()).has_value());
}

}  // namespace
}  // namespace mirelon_dalnik::app
