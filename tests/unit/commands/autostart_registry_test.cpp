// The Windows launch-at-login rule against an in-memory HKEY_CURRENT_USER: which Run and
// StartupApproved values count as on, and what enabling and disabling write.
#include "platform/autostart_registry.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/fake/autostart_registry_fake.hpp"

namespace mirelon_dalnik::platform {
namespace {

// The value name used under both the Run key and the approvals key.
constexpr std::string_view NAME = "Mirelon Dalnik";
// The executable path that enabling writes, quoted, into the Run value.
constexpr std::string_view EXE = "C:\\Users\\ana\\AppData\\Local\\Mirelon Dalnik\\mirelon-dalnik.exe";

// The content is fixed, so only the registry type varies between cases that use it.
RegistryValue string_value(RegistryType type = RegistryType::sz) { return {type, {'x', ':', '\\'}}; }
RegistryValue binary(std::vector<std::uint8_t> bytes) { return {RegistryType::binary, std::move(bytes)}; }
// The approval bytes that enabling writes and that count as switched on.
RegistryValue approved_on() { return binary({STARTUP_APPROVED_ON.begin(), STARTUP_APPROVED_ON.end()}); }

class RegistryRule : public ::testing::Test {
 protected:
  // Only the Run key is created, so the approvals key is absent unless a test adds it.
  void SetUp() override { registry->create_key(std::string(STARTUP_RUN_KEY)); }
  void set_run(RegistryValue value) {
    registry->set_value(std::string(STARTUP_RUN_KEY), std::string(NAME), std::move(value));
  }
  void set_approval(RegistryValue value) {
    registry->set_value(std::string(STARTUP_APPROVED_KEY), std::string(NAME), std::move(value));
  }
  std::optional<RegistryValue> run_value() { return registry->value(std::string(STARTUP_RUN_KEY), std::string(NAME)); }
  std::optional<RegistryValue> approval() {
    return registry->value(std::string(STARTUP_APPROVED_KEY), std::string(NAME));
  }

  std::shared_ptr<InMemoryRegistry> registry = std::make_shared<InMemoryRegistry>();
  // The service reads and writes through the same registry the helpers inspect.
  RegistryLaunchAtLogin service{registry, std::string(NAME), std::string(EXE)};
};

// A Run value counts only if it is a string type (sz, expand_sz or multi_sz); dword and binary
// count as off. A missing approvals key or value counts as on. So do empty values, values shorter
// than 8 bytes, all-zero values and values non-zero only in the first byte. The two 12-byte values
// with a later non-zero byte count as off.
TEST_F(RegistryRule, EnabledMeansRegisteredAndApproved) {
  struct Case {
    const char* what;
    std::optional<RegistryValue> run;
    std::optional<RegistryValue> approval;  // none: the key exists without the value
    // When false, the approvals key is not created at all.
    bool approvals_key = true;
    bool enabled;
  };
  // Only the first and last of 12 bytes are set, showing that one late non-zero byte is enough to
  // switch the value off.
  std::vector<std::uint8_t> off_tail(12, 0);
  off_tail[0] = 0x03;
  off_tail[11] = 0x01;
  std::vector<std::uint8_t> disabled_by_explorer = {0x03, 0, 0, 0, 0x8a, 0x5e, 0x2f, 0x91, 0x6b, 0x3c, 0xd9, 0x01};
  std::vector<std::uint8_t> head_only(12, 0);
  head_only[0] = 0x03;
  for (const auto& c : std::vector<Case>{
           {"no Run value, approved", std::nullopt, approved_on(), true, false},
           {"Run value, no approvals key", string_value(), std::nullopt, false, true},
           {"Run value, approvals key without the value", string_value(), std::nullopt, true, true},
           {"Run value, approved on", string_value(), approved_on(), true, true},
           {"Run value, switched off in Explorer", string_value(), binary(disabled_by_explorer), true, false},
           {"Run value, one non-zero byte at the end", string_value(), binary(off_tail), true, false},
           {"Run value, non-zero head only", string_value(), binary(head_only), true, true},
           {"Run value, approval shorter than 8 bytes", string_value(), binary({1, 2, 3, 4, 5, 6, 7}), true, true},
           {"Run value, empty approval", string_value(), binary({}), true, true},
           {"Run value, approval of 8 zero bytes", string_value(), binary(std::vector<std::uint8_t>(8, 0)), true, true},
           {"REG_EXPAND_SZ", string_value(RegistryType::expand_sz), approved_on(), true, true},
           {"REG_MULTI_SZ", string_value(RegistryType::multi_sz), approved_on(), true, true},
           {"REG_DWORD", RegistryValue{RegistryType::dword, {1, 0, 0, 0}}, approved_on(), true, false},
           {"REG_BINARY", binary({'x'}), approved_on(), true, false},
       }) {
    SCOPED_TRACE(c.what);
    // The fixture is reused for every case, so each case gets a new registry and a service bound
    // to it. SetUp is called again to recreate the Run key.
    registry = std::make_shared<InMemoryRegistry>();
    service = RegistryLaunchAtLogin(registry, std::string(NAME), std::string(EXE));
    SetUp();
    if (c.run) set_run(*c.run);
    if (c.approvals_key) registry->create_key(std::string(STARTUP_APPROVED_KEY));
    if (c.approval) set_approval(*c.approval);
    auto enabled = service.startup_launch_enabled();
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_EQ(*enabled, c.enabled);
  }
}

// An approvals key that cannot be opened is treated as approved, even though its 12 0xff bytes
// would count as off by the rule above.
TEST_F(RegistryRule, AnUnreadableApprovalCountsAsApproved) {
  set_run(string_value());
  set_approval(binary(std::vector<std::uint8_t>(12, 0xff)));
  registry->refuse_open(std::string(STARTUP_APPROVED_KEY), RegistryAccess::read, registry_access_denied());
  EXPECT_EQ(service.startup_launch_enabled(), true);
}

// A Run key that cannot be read is an error, and the registry's text is passed on unchanged.
TEST_F(RegistryRule, ARunKeyThatCannotBeOpenedIsAnError) {
  registry->refuse_open(std::string(STARTUP_RUN_KEY), RegistryAccess::read, registry_access_denied());
  EXPECT_EQ(service.startup_launch_enabled(), std::unexpected(registry_access_denied().text));
}

// The command is the path in double quotes followed by one space. Enabling overwrites any earlier
// approval with the on bytes.
TEST_F(RegistryRule, EnablingWritesTheQuotedPathWithOneBlankAndTheApproval) {
  registry->create_key(std::string(STARTUP_APPROVED_KEY));
  set_approval(binary(std::vector<std::uint8_t>(12, 0x07)));
  ASSERT_TRUE(service.enable_startup_launch());
  std::string command = "\"" + std::string(EXE) + "\" ";
  EXPECT_EQ(run_value(), (RegistryValue{RegistryType::sz, {command.begin(), command.end()}}));
  EXPECT_EQ(approval(), approved_on());
  EXPECT_EQ(service.startup_launch_enabled(), true);
}

// Enabling does not create a missing approvals key.
TEST_F(RegistryRule, EnablingWithoutAnApprovalsKeyWritesOnlyTheRunValue) {
  ASSERT_TRUE(service.enable_startup_launch());
  EXPECT_TRUE(run_value());
  EXPECT_EQ(approval(), std::nullopt);
  EXPECT_EQ(service.startup_launch_enabled(), true);
}

// The Run value is written before the approval. A failed approval write therefore leaves the Run
// value in place, and a refused Run key stops before the approval is touched.
TEST_F(RegistryRule, EnablingFailures) {
  // The approvals key opens but refuses the write: an error, and the Run value stays.
  registry->create_key(std::string(STARTUP_APPROVED_KEY));
  registry->fail_writes(std::string(STARTUP_APPROVED_KEY), registry_access_denied());
  EXPECT_EQ(service.enable_startup_launch(), std::unexpected(registry_access_denied().text));
  EXPECT_TRUE(run_value());

  // A Run key that cannot be opened for writing: nothing is written.
  auto fresh = std::make_shared<InMemoryRegistry>();
  fresh->create_key(std::string(STARTUP_RUN_KEY));
  fresh->create_key(std::string(STARTUP_APPROVED_KEY));
  fresh->refuse_open(std::string(STARTUP_RUN_KEY), RegistryAccess::write, registry_access_denied());
  RegistryLaunchAtLogin refused(fresh, std::string(NAME), std::string(EXE));
  EXPECT_EQ(refused.enable_startup_launch(), std::unexpected(registry_access_denied().text));
  EXPECT_EQ(fresh->value(std::string(STARTUP_APPROVED_KEY), std::string(NAME)), std::nullopt);
}

// Disabling deletes only the Run value. The approval bytes stay, and without the Run value the
// launch still reads as off.
TEST_F(RegistryRule, DisablingDeletesTheRunValueAndKeepsTheApproval) {
  registry->create_key(std::string(STARTUP_APPROVED_KEY));
  ASSERT_TRUE(service.enable_startup_launch());
  ASSERT_TRUE(service.disable_startup_launch());
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_EQ(approval(), approved_on());
  EXPECT_EQ(service.startup_launch_enabled(), false);
  // Already absent: the system's error for a missing value.
  EXPECT_EQ(service.disable_startup_launch(), std::unexpected(registry_not_found().text));
}

}  // namespace
}  // namespace mirelon_dalnik::platform
