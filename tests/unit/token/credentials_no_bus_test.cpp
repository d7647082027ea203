// The Secret Service store with no session bus to reach: every operation fails at once, and the
// device token reads as none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/token.hpp"
#include "platform/linux/credentials_secret.hpp"

namespace mirelon_dalnik::app {
namespace {

TEST(CredentialsWithoutBus, StoreIsUnreachable) {
  // No bus address, no display to autolaunch one, and a runtime folder without a bus socket.
  auto runtime = std::filesystem::temp_directory_path() / ("dalnik-no-bus-" + std::to_string(getpid()));
  std::filesystem::create_directories(runtime);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  auto store = platform::make_secret_service_store();
  auto read = store->read(CREDENTIAL_TARGET);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, platform::CredentialFailureKind::unreachable) << read.error().text;

  set_credential_store(store);
  auto entry = token_entry();
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE(credential_write(*entry, "token").has_value());
  EXPECT_EQ(load_token(), std::nullopt);
  clear_token();
  set_credential_store(nullptr);
  std::filesystem::remove_all(runtime);
}

}  // namespace
}  // namespace mirelon_dalnik::app
