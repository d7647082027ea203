/*
 * Checks RegistryLaunchAtLogin against the real HKEY_CURRENT_USER keys: the Run value and
 * Explorer's StartupApproved\Run value, both under one test value name. A fixture clears that
 * value in both keys before and after each test and reads back stored data with plain Win32 calls,
 * so the checks never go through the registry wrapper being tested. A parameterised table drives
 * startup_launch_enabled over Run value types and approval bytes. Further tests cover what
 * enabling and disabling write, the system codes for absent values and keys, and a UTF-8 round
 * trip outside the basic plane.
 */
#include "platform/windows/registry_win32.hpp"

#include <windows.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace mirelon_dalnik::platform {
namespace {

constexpr const char* VALUE = "MirelonDalnikTest";
constexpr const wchar_t* VALUE_WIDE = L"MirelonDalnikTest";
constexpr const wchar_t* RUN_KEY = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* APPROVED_KEY = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const char* EXECUTABLE = "C:\\Program Files\\Mirelon Dalnik\\mirelon-dalnik.exe";

// Sets up and inspects the real keys with plain Win32 calls, apart from the backend under test.
class RegistryRuleTest : public testing::Test {
 protected:
  // Creating both keys lets later puts and the backend's opens find them; deleting the value drops
  // anything a previous run or failed test left behind.
  void SetUp() override {
    for (auto* path : {RUN_KEY, APPROVED_KEY}) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      RegDeleteValueW(key, VALUE_WIDE);
      RegCloseKey(key);
    }
  }
  void TearDown() override {
    // Results are ignored because the value is often already absent, for instance after a disable
    // test.
    for (auto* path : {RUN_KEY, APPROVED_KEY}) RegDeleteKeyValueW(HKEY_CURRENT_USER, path, VALUE_WIDE);
  }

  static void put(const wchar_t* path, DWORD type, const std::vector<BYTE>& data) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, path, VALUE_WIDE, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  static void put_string(const wchar_t* path, const std::wstring& text) {
    // The terminating null is stored too, so a text of n characters becomes (n + 1) * 2 bytes,
    // e.g. "ab" gives 6 bytes.
    auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    put(path, REG_SZ, std::vector<BYTE>(bytes, bytes + (text.size() + 1) * sizeof(wchar_t)));
  }
  struct Stored {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
  };
  // The first call passes no buffer to learn the size, and the second fills it. The second size is
  // applied again because it can be smaller than the first. An absent value or any other failure
  // gives nullopt.
  static std::optional<Stored> stored(const wchar_t* path) {
    Stored value;
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, path, VALUE_WIDE, RRF_RT_ANY | RRF_NOEXPAND, &value.type, nullptr, &size) !=
        ERROR_SUCCESS)
      return std::nullopt;
    value.data.resize(size);
    if (RegGetValueW(HKEY_CURRENT_USER, path, VALUE_WIDE, RRF_RT_ANY | RRF_NOEXPAND, &value.type, value.data.data(),
                     &size) != ERROR_SUCCESS)
      return std::nullopt;
    value.data.resize(size);
    return value;
  }

  // Each test gets a fresh fixture, so this backend starts on keys that SetUp has just cleared.
  RegistryLaunchAtLogin launch_{make_win32_user_registry(), VALUE, EXECUTABLE};
};

struct EnabledCase {
  const char* name;
  std::optional<DWORD> run_type;              // none: no Run value
  std::optional<std::vector<BYTE>> approval;  // none: no StartupApproved value
  bool enabled;
};

// Lets gtest name a failing case by its name rather than dumping the struct's bytes.
void PrintTo(const EnabledCase& c, std::ostream* out) { *out << c.name; }

class EnabledTable : public RegistryRuleTest, public testing::WithParamInterface<EnabledCase> {};

TEST_P(EnabledTable, IsRegisteredAndApproved) {
  const auto& c = GetParam();
  // The Run string names another program, yet the table expects "enabled": only the presence and
  // the REG_SZ type of the Run value count, not its target.
  if (c.run_type == REG_SZ) put_string(RUN_KEY, L"\"C:\\elsewhere.exe\" --any");
  if (c.run_type == REG_DWORD) put(RUN_KEY, REG_DWORD, {1, 0, 0, 0});
  if (c.approval) put(APPROVED_KEY, REG_BINARY, *c.approval);

  auto enabled = launch_.startup_launch_enabled();
  ASSERT_TRUE(enabled.has_value()) << enabled.error();
  EXPECT_EQ(*enabled, c.enabled);
}

// Per the table, the 12-byte entry starting with 3 reads as switched off, while the 3-byte entry
// {3, 1, 1} still reads as approved.
const std::vector<BYTE> APPROVED{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// As Explorer writes a switched-off entry: 03, then the time it was switched off.
const std::vector<BYTE> SWITCHED_OFF{3, 0, 0, 0, 0x10, 0x2A, 0x7C, 0x3B, 0x95, 0x4E, 0xD9, 0x01};

INSTANTIATE_TEST_SUITE_P(RealKeys, EnabledTable,
                         testing::Values(EnabledCase{"NoRunValue", std::nullopt, std::nullopt, false},
                                         EnabledCase{"NoRunValueButApproved", std::nullopt, APPROVED, false},
                                         EnabledCase{"RunValueWithoutApproval", REG_SZ, std::nullopt, true},
                                         EnabledCase{"RunValueApproved", REG_SZ, APPROVED, true},
                                         EnabledCase{"RunValueSwitchedOff", REG_SZ, SWITCHED_OFF, false},
                                         EnabledCase{"ShortApprovalApproves", REG_SZ, std::vector<BYTE>{3, 1, 1}, true},
                                         EnabledCase{"RunValueNotAString", REG_DWORD, std::nullopt, false}),
                         [](const testing::TestParamInfo<EnabledCase>& info) { return std::string(info.param.name); });

TEST_F(RegistryRuleTest, EnableWritesTheRunStringAndTheApproval) {
  // A switched-off approval is laid down first, so enabling must overwrite it with APPROVED.
  put(APPROVED_KEY, REG_BINARY, SWITCHED_OFF);
  ASSERT_TRUE(launch_.enable_startup_launch().has_value());

  auto run = stored(RUN_KEY);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->type, static_cast<DWORD>(REG_SZ));
  // The quoted executable path followed by one space, with a null terminator in the stored bytes.
  std::wstring expected = L"\"C:\\Program Files\\Mirelon Dalnik\\mirelon-dalnik.exe\" ";
  auto* bytes = reinterpret_cast<const BYTE*>(expected.c_str());
  EXPECT_EQ(run->data, std::vector<BYTE>(bytes, bytes + (expected.size() + 1) * sizeof(wchar_t)));
  auto approval = stored(APPROVED_KEY);
  ASSERT_TRUE(approval.has_value());
  EXPECT_EQ(approval->type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(approval->data, APPROVED);
  EXPECT_EQ(launch_.startup_launch_enabled(), true);
}

TEST_F(RegistryRuleTest, DisableDeletesTheRunValueAndLeavesTheApproval) {
  ASSERT_TRUE(launch_.enable_startup_launch().has_value());
  ASSERT_TRUE(launch_.disable_startup_launch().has_value());

  EXPECT_FALSE(stored(RUN_KEY).has_value());
  EXPECT_TRUE(stored(APPROVED_KEY).has_value());
  // False here, even though the approval stays behind, because the Run value is gone; this matches
  // the NoRunValueButApproved case.
  EXPECT_EQ(launch_.startup_launch_enabled(), false);
}

// Wine's message texts differ from Windows': compare codes.
TEST_F(RegistryRuleTest, AbsentValuesAndKeysGiveTheSystemCodes) {
  auto registry = make_win32_user_registry();
  auto run = registry->open_key("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", RegistryAccess::write);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ((*run)->query_value(VALUE).error().code, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ((*run)->delete_value(VALUE).error().code, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(registry->open_key("SOFTWARE\\MirelonDalnikNoSuchKey", RegistryAccess::read).error().code,
            static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  // SetUp removed the value, so disabling when nothing is registered is an error rather than a
  // silent success.
  EXPECT_FALSE(launch_.disable_startup_launch().has_value());
}

TEST_F(RegistryRuleTest, StringsRoundTripOutsideTheBasicPlane) {
  auto run =
      make_win32_user_registry()->open_key("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", RegistryAccess::write);
  ASSERT_TRUE(run.has_value());
  // The UTF-8 input holds a two-byte and a four-byte sequence. The four-byte one becomes a
  // surrogate pair in UTF-16, two wchar_t units in the expected data.
  ASSERT_TRUE((*run)->set_string_value(VALUE, "C:\\D\xC3\xA4lnik \xF0\x9F\x98\x80\\x.exe").has_value());
  auto value = (*run)->query_value(VALUE);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->type, RegistryType::sz);
  std::wstring expected = L"C:\\D\u00E4lnik \U0001F600\\x.exe";
  auto* bytes = reinterpret_cast<const std::uint8_t*>(expected.c_str());
  EXPECT_EQ(value->data, std::vector<std::uint8_t>(bytes, bytes + (expected.size() + 1) * sizeof(wchar_t)));
}

}  // namespace
}  // namespace mirelon_dalnik::platform
