/*
 * Tests the Win32 folder lookups against values read straight from the system. The roaming and
 * local application-data folders must be the directories that APPDATA and LOCALAPPDATA name. The
 * temporary folder must match TMP, or TEMP when TMP is unset, and must end in a name rather than a
 * separator. The executable path must be absolute and must be this test program's own file.
 */
#include <gtest/gtest.h>

#include "platform/windows/folders_win32.hpp"
#include "test_support.hpp"

namespace mirelon_dalnik::platform::windows {
namespace {

namespace fs = std::filesystem;
using test::windows_path;

std::optional<std::wstring> variable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  DWORD units = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  // GetEnvironmentVariableW returns 0 for an unset variable and the needed size when the value
  // does not fit, so both cases give no value rather than a cut-off one.
  if (units == 0 || units >= value.size()) return std::nullopt;
  value.resize(units);
  return value;
}

TEST(FoldersTest, ApplicationDataFoldersAreTheOnesTheirVariablesName) {
  struct Case {
    std::expected<std::string, std::string> (*lookup)();
    const wchar_t* variable;
  };
  for (const Case& c : {Case{roaming_app_data_dir, L"APPDATA"}, Case{local_app_data_dir, L"LOCALAPPDATA"}}) {
    auto folder = c.lookup();
    ASSERT_TRUE(folder.has_value()) << folder.error();
    auto named = variable(c.variable);
    ASSERT_TRUE(named.has_value());
    fs::path path(std::u8string(folder->begin(), folder->end()));
    ASSERT_TRUE(fs::is_directory(path)) << *folder;
    // fs::equivalent compares the directories themselves, so the two spellings may differ in case,
    // separators or short names and still match.
    EXPECT_TRUE(fs::equivalent(path, *named)) << *folder;
  }
}

TEST(FoldersTest, TempFolderIsTheSystemsWithoutTrailingSeparator) {
  auto folder = temp_folder();
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_TRUE(folder->has_filename());
  ASSERT_TRUE(fs::is_directory(*folder));
  // The system looks at TMP first, then TEMP.
  auto named = variable(L"TMP");
  if (!named) named = variable(L"TEMP");
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(fs::equivalent(*folder, *named));
}

TEST(FoldersTest, ExecutablePathIsTheRunningProgramsOwn) {
  auto path = executable_path();
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_TRUE(fs::equivalent(*path, windows_path(SHELL_TEST_EXE)));
}

}  // namespace
}  // namespace mirelon_dalnik::platform::windows
