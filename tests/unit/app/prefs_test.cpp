#include "app/prefs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace mirelon_dalnik::app {
namespace {

namespace fs = std::filesystem;

Prefs prefs(std::string hotkey, bool sounds) { return Prefs{std::move(hotkey), sounds}; }

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("prefs-test-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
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

TEST(Prefs, FileBytesAndCompactForm) {
  EXPECT_EQ(prefs_file_bytes(default_prefs()), "{\n  \"hotkey\": \"ctrl+space\",\n  \"sounds\": true\n}");
  EXPECT_EQ(prefs_file_bytes(default_prefs()).size(), 46u);
  EXPECT_EQ(prefs_file_bytes(prefs("f9", false)).size(), 39u);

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

TEST_P(ParsePrefs, FollowsTheReadingRules) { EXPECT_EQ(parse_prefs(GetParam().bytes), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ParsePrefs,
    testing::Values(
        ParseCase{"as_written", "{\n  \"hotkey\": \"f9\",\n  \"sounds\": false\n}", prefs("f9", false)},
        ParseCase{"keys_reversed", R"({"sounds":false,"hotkey":"f9"})", prefs("f9", false)},
        ParseCase{"extra_nested_object", R"({"hotkey":"f9","x":{"a":[1,{"b":null}]},"sounds":true})",
                  prefs("f9", true)},
        ParseCase{"extra_nested_array", R"({"hotkey":"f9","sounds":true,"x":[[],{}]})", prefs("f9", true)},
        ParseCase{"two_element_array", R"(["f9",false])", prefs("f9", false)},
        ParseCase{"empty_hotkey", R"({"hotkey":"","sounds":true})", prefs("", true)},
        ParseCase{"escaped_hotkey", R"({"hotkey":"a\"b\nc\u00e9","sounds":true})", prefs("a\"b\nc\xC3\xA9", true)},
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
  for (const Prefs& p : {prefs("a\"b\nc", false), prefs("f9", true), default_prefs()}) {
    ASSERT_TRUE(write_prefs_file(path, p));
    EXPECT_EQ(read(path), prefs_file_bytes(p));
    EXPECT_EQ(read_prefs_file(path), p);
  }
  EXPECT_EQ(fs::file_size(path), 46u);  // a longer file was truncated in place
}

TEST_F(PrefsFile, WriteFailsWhenTheFolderIsMissing) {
  EXPECT_FALSE(write_prefs_file(dir_ / "missing" / "prefs.json", default_prefs()));
  EXPECT_FALSE(write_prefs_file(dir_, default_prefs()));
}

TEST_F(PrefsFile, DamagedFileGivesDefaultsAndStaysAsItWas) {
  const fs::path path = dir_ / "prefs.json";
  write(path, R"(["f9"])");
  EXPECT_EQ(read_prefs_file(path), default_prefs());
  EXPECT_EQ(read(path), R"(["f9"])");
}

TEST_F(PrefsFile, MissingFileOrFolderInItsPlaceGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(read_prefs_file(dir_ / "prefs.json"), default_prefs());
  EXPECT_TRUE(listing().empty());

  fs::create_directory(dir_ / "prefs.json");
  EXPECT_EQ(read_prefs_file(dir_ / "prefs.json"), default_prefs());
  EXPECT_EQ(listing(), std::vector<fs::path>{dir_ / "prefs.json"});
}

using PrefsPath = TempDir;

TEST_F(PrefsPath, MakesTheConfigurationFolderWithItsParents) {
  const fs::path folder = dir_ / "config" / "io.mirelon.dalnik";
  EXPECT_EQ(prefs_path_in(folder.string()), folder / "prefs.json");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(prefs_path_in(folder.string()), folder / "prefs.json");  // existing folder is fine
}

TEST_F(PrefsPath, FallsBackToTheTemporaryFolder) {
  // The temporary folder comes from TMPDIR; point it here, and back afterwards.
  const char* saved = std::getenv("TMPDIR");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ASSERT_EQ(::setenv("TMPDIR", dir_.c_str(), 1), 0);
  const fs::path path = prefs_path_in(std::unexpected("no home folder"));
  previous ? ::setenv("TMPDIR", previous->c_str(), 1) : ::unsetenv("TMPDIR");
  EXPECT_EQ(path, dir_ / "mirelon-dalnik" / "prefs.json");
  EXPECT_TRUE(fs::is_directory(dir_ / "mirelon-dalnik"));
}

TEST_F(PrefsPath, FolderThatCannotBeMadeIsIgnored) {
  write(dir_ / "file", "x");
  EXPECT_EQ(prefs_path_in((dir_ / "file" / "sub").string()), dir_ / "file" / "sub" / "prefs.json");
  EXPECT_FALSE(write_prefs_file(dir_ / "file" / "sub" / "prefs.json", default_prefs()));
}

}  // namespace
}  // namespace mirelon_dalnik::app
