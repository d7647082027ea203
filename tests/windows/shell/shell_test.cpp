// The shell's "open" action: the URL opener and the installer start, each starting the record
// peer, and the facts about a process that an installer's command line needs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/windows/folders_win32.hpp"
#include "platform/windows/installer_win32.hpp"
#include "platform/windows/opener_win32.hpp"
#include "platform/windows/win32_text.hpp"
#include "test_support.hpp"

namespace mirelon_dalnik::platform {
namespace {

namespace fs = std::filesystem;
using test::quoted;
using test::windows_path;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// The key under HKEY_CLASSES_ROOT for the test scheme. The opener test's URL begins with this same
// name and a colon, so the shell hands that URL to the handler registered here.
constexpr const wchar_t* SCHEME_KEY = L"dalnik-shell-test";

// A URL scheme of our own whose handler is the record peer, as a browser registers "https". In
// the merged class root: Wine's ShellExecute does not look under the user's Software\Classes.
class UrlSchemeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The peer's path is quoted, and the whole URL goes in as one quoted %1, which is why the
    // record holds it as a single argument.
    std::wstring command = quoted(windows_path(RECORD_PEER_EXE)) + L" \"%1\"";
    ASSERT_TRUE(set_value(SCHEME_KEY, nullptr, L"URL:dalnik-shell-test"));
    // An empty "URL Protocol" value marks the key as a URL scheme rather than a file type; without
    // it the shell would not treat the name as a protocol.
    ASSERT_TRUE(set_value(SCHEME_KEY, L"URL Protocol", L""));
    ASSERT_TRUE(set_value(std::wstring(SCHEME_KEY) + L"\\shell\\open\\command", nullptr, command));
  }
  // Deletes the whole tree even when SetUp stopped part way, so no handler from this test outlives
  // it.
  void TearDown() override { RegDeleteTreeW(HKEY_CLASSES_ROOT, SCHEME_KEY); }

  static bool set_value(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS)
      return false;
    // REG_SZ sizes are in bytes and include the terminating NUL: the empty "URL Protocol" value
    // stores 2 bytes, and "dalnik-shell-test" would store 36.
    auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    bool ok =
        RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes) == ERROR_SUCCESS;
    RegCloseKey(handle);
    return ok;
  }

  // Built with the fixture, before SetUp runs, so the record variable is already set when the
  // shell starts the peer from this process.
  test::ScratchFolder scratch_;
};

TEST_F(UrlSchemeTest, OpensTheUrlWithTheHandlerOfItsScheme) {
  // The query holds & and =, which a command processor or a careless split would cut, so the check
  // below shows the URL arrived untouched as one argument.
  const std::string url = "dalnik-shell-test://settings/open?from=tray&x=1";
  auto opened = make_win32_url_opener()->open_in_browser(url);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto record = test::await_record(scratch_.record());
  ASSERT_TRUE(record.has_value());
  EXPECT_THAT(record->arguments, ElementsAre(url));
}

// The opener is handed a program path that does not exist; its error must carry the system's own
// file-not-found code inside the fixed prefix.
TEST(UrlOpenerTest, AFailureIsTheSystemsDescription) {
  auto opened = make_win32_url_opener()->open_in_browser("Z:\\no\\such\\folder\\program.exe");
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error(), StartsWith("The URL could not be opened: "));
  EXPECT_THAT(opened.error(), HasSubstr("(error " + std::to_string(ERROR_FILE_NOT_FOUND) + ")"));
}

TEST(InstallerServiceTest, OwnArgumentsAreSplitAsTheCRuntimeSplitsThem) {
  test::ScratchFolder scratch;
  // Each word tests one quoting rule: an embedded blank, escaped quotes, a backslash not before a
  // quote (kept as is), an empty quoted argument, and a non-ASCII word.
  std::wstring command_line = quoted(windows_path(RECORD_PEER_EXE)) +
                              LR"( plain "with blank" "say \"hi\"" back\slash "" na)"
                              L"\u00efve";
  // run_to_end gives no value when the peer did not start or did not end in time, and that
  // no-value compares unequal to 0u.
  ASSERT_EQ(test::run_to_end(command_line), 0u);
  auto record = test::await_record(scratch.record());
  ASSERT_TRUE(record.has_value());
  EXPECT_THAT(record->arguments, ElementsAre("plain", "with blank", "say \"hi\"", "back\\slash", "", "na\xC3\xAFve"));
}

TEST(InstallerServiceTest, StartAndExitCleansUpStartsTheCommandAndExitsWithZero) {
  test::ScratchFolder scratch;
  fs::path marker = scratch.path() / "cleaned";
  std::wstring command_line = quoted(windows_path(INSTALLER_PEER_EXE)) + L" " + quoted(windows_path(RECORD_PEER_EXE)) +
                              LR"( "/P /R /UPDATE /ARGS \"two words\"" )" + quoted(marker);
  // The installer peer returns 3 if start_and_exit comes back after starting the command, so only
  // an exit from inside start_and_exit gives 0.
  EXPECT_EQ(test::run_to_end(command_line), 0u);
  // The marker exists only if the clean-up callback ran before the process ended.
  EXPECT_TRUE(fs::exists(marker));
  auto record = test::await_record(scratch.record());
  ASSERT_TRUE(record.has_value());
  EXPECT_THAT(record->arguments, ElementsAre("/P", "/R", "/UPDATE", "/ARGS", "two words"));
}

// A file the shell will not start (missing, or not a program it can run, as a policy or an
// antivirus would refuse one): the error comes back, nothing is cleaned up, the process goes on.
TEST(InstallerServiceTest, AnInstallerTheShellWillNotStartIsTheErrorAndTheProgramGoesOn) {
  test::ScratchFolder scratch;
  fs::path not_a_program = scratch.path() / "installer.exe";
  // The file starts with the executable signature bytes but is no valid image, so the shell is
  // expected to refuse it with a bad-format error instead of file-not-found.
  std::ofstream(not_a_program, std::ios::binary) << "MZ, but no program";
  struct Case {
    fs::path file;
    DWORD code;
  };
  for (const auto& [file, code] :
       {Case{scratch.path() / "missing.exe", ERROR_FILE_NOT_FOUND}, Case{not_a_program, ERROR_BAD_FORMAT}}) {
    // Both cases reuse this marker path; the second peer's ofstream truncates it, so each check
    // reads only its own case's text.
    fs::path marker = scratch.path() / "marker";
    std::wstring command_line =
        quoted(windows_path(INSTALLER_PEER_EXE)) + L" " + quoted(file) + LR"( "/P /R /UPDATE /ARGS" )" + quoted(marker);
    // Exit code 4 is the installer peer's path for an error returned by start_and_exit.
    EXPECT_EQ(test::run_to_end(command_line), 4u) << file;
    std::string said;
    // Only the first line is read; the error text is expected to follow "not started: " on that
    // same line.
    std::getline(std::ifstream(marker), said);
    EXPECT_THAT(said, StartsWith("not started: The installer could not be started: ")) << file;
    EXPECT_THAT(said, HasSubstr("(error " + std::to_string(code) + ")")) << file;
  }
}

TEST(InstallerServiceTest, SystemRootAndTempFolderComeFromTheSystem) {
  auto service = make_win32_installer_service();
  EXPECT_TRUE(service->available().has_value());
  auto temp = service->temp_dir();
  ASSERT_TRUE(temp.has_value()) << temp.error();
  // The service's temp folder must be exactly the folder lookup's result, not a value worked out
  // some other way.
  EXPECT_EQ(*temp, windows::temp_folder().value());

  // GetEnvironmentVariableW returns 0 when SYSTEMROOT is unset or longer than MAX_PATH - 1, and
  // the ASSERT_GT below stops the test in both cases.
  wchar_t root[MAX_PATH] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"SYSTEMROOT", root, MAX_PATH), 0u);
  EXPECT_EQ(service->system_root(), windows::to_utf8(root));
  // Clearing the variable shows that system_root reads SYSTEMROOT on each call. EXPECT rather than
  // ASSERT lets the line after it restore the value even when this check fails, so later tests in
  // the process still see it.
  SetEnvironmentVariableW(L"SYSTEMROOT", nullptr);
  EXPECT_EQ(service->system_root(), std::nullopt);
  SetEnvironmentVariableW(L"SYSTEMROOT", root);
}

}  // namespace
}  // namespace mirelon_dalnik::platform
