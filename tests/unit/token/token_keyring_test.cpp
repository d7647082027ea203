// The device token entry through libsecret against a real gnome-keyring. Runs inside
// tests/service/keyring-session (a private D-Bus session, an unlocked login keyring, no display).
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/token.hpp"
#include "platform/linux/credentials_secret.hpp"

namespace mirelon_dalnik::app {
namespace {

// An entry written by another program under the same target name: its own schema, no user.
const SecretSchema* other_program_schema() {
  // A schema of its own with the same "target" attribute, so the program's search by target can
  // find items that it did not write itself.
  static const SecretSchema schema = [] {
    SecretSchema made{};
    made.name = "org.example.OtherProgram";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &schema;
}

// Stores bytes under the target name with this schema, optionally with a "user" attribute. The
// table owns neither its keys nor its values, so the strings only have to outlive the call.
void store_as_other_program(const std::string& bytes, const char* user = nullptr) {
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  GError* error = nullptr;
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(CREDENTIAL_TARGET.data()));
  if (user) g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(user));
  // Goes to the default collection, which is the unlocked login keyring of the test session.
  secret_password_storev_binary_sync(other_program_schema(), attributes, SECRET_COLLECTION_DEFAULT, "other program",
                                     value, nullptr, &error);
  g_hash_table_unref(attributes);
  secret_value_unref(value);
  // The streamed message is evaluated only when the assertion fails, so error->message is read
  // only when error is set.
  ASSERT_EQ(error, nullptr) << error->message;
}

// Items under the target name, whoever wrote them, and the first one's secret bytes.
struct Found {
  std::size_t count = 0;
  std::string first_secret;
};

// Searches by the target attribute alone with no schema, so items of any schema match.
// SECRET_SEARCH_ALL returns every match rather than only the first.
Found items_under_target() {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(CREDENTIAL_TARGET.data()));
  GError* error = nullptr;
  GList* items = secret_password_searchv_sync(nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  EXPECT_EQ(error, nullptr);
  Found found;
  for (GList* item = items; item; item = item->next) {
    // Every item is counted, but only the first one's secret is fetched, with a separate call per
    // item.
    if (found.count++ == 0) {
      SecretValue* value = secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(item->data), nullptr, &error);
      EXPECT_EQ(error, nullptr);
      if (value) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Assigns with an explicit length so that embedded NUL bytes are kept.
        found.first_secret.assign(bytes, length);
        secret_value_unref(value);
      }
    }
  }
  // Unrefs each item and then frees the list.
  g_list_free_full(items, g_object_unref);
  return found;
}

// A loaded machine (sanitizers, parallel tests) can take longer than the program's 5 s for a
// healthy keyring; the program's own limit is used only where it is the point of the test.
constexpr std::chrono::seconds PATIENT{120};

// Each test starts with the patient store; TearDown sets the store to null so that no keyring
// store outlives the test.
class TokenKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DALNIK_KEYRING_PID"), nullptr) << "run inside tests/service/keyring-session";
    set_credential_store(platform::make_secret_service_store(PATIENT));
  }
  // The store with no argument uses the program's own time-out. Tests switch to it just before the
  // step where that limit is what they check.
  static void use_program_time_out() { set_credential_store(platform::make_secret_service_store()); }
  void TearDown() override { set_credential_store(nullptr); }

  CredentialEntry entry() {
    auto made = token_entry();
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  // SIGSTOP freezes the daemon named by DALNIK_KEYRING_PID, so calls reach it but get no answer;
  // SIGCONT wakes it.
  static void signal_keyring(int signal) { ASSERT_EQ(kill(std::atoi(std::getenv("DALNIK_KEYRING_PID")), signal), 0); }
};

TEST_F(TokenKeyringTest, RoundTripKeepsTheRecordBytesAndCharactersOutsideTheBmp) {
  const std::string token = "tok-\xF0\x9F\x98\x80-\xC3\xA9";  // U+1F600 and U+00E9
  ASSERT_TRUE(credential_write(entry(), token).has_value());
  EXPECT_EQ(load_token(), token);
  Found found = items_under_target();
  EXPECT_EQ(found.count, 1u);
  // The length is passed because the expected bytes hold NULs. A plain literal would stop at the
  // first NUL.
  EXPECT_EQ(found.first_secret, std::string("t\0o\0k\0-\0\x3D\xD8\x00\xDE-\0\xE9\0", 16));
}

TEST_F(TokenKeyringTest, LimitOf1280UnitsKeepsTheEarlierEntry) {
  ASSERT_TRUE(credential_write(entry(), "earlier").has_value());
  // A failed write must leave the earlier entry in the keyring.
  EXPECT_FALSE(credential_write(entry(), std::string(1281, 'x')).has_value());
  EXPECT_EQ(load_token(), "earlier");
  ASSERT_TRUE(credential_write(entry(), std::string(1280, 'y')).has_value());
  EXPECT_EQ(load_token(), std::string(1280, 'y'));
}

TEST_F(TokenKeyringTest, SecondWriteReplacesTheFirst) {
  ASSERT_TRUE(credential_write(entry(), "first").has_value());
  ASSERT_TRUE(credential_write(entry(), "second").has_value());
  EXPECT_EQ(load_token(), "second");
  EXPECT_EQ(items_under_target().count, 1u);
}

TEST_F(TokenKeyringTest, OtherProgramsEntriesThatAreNotUtf16ReadAsNoToken) {
  const std::vector<std::string> secrets = {std::string("abc"), std::string("\x00\xD8", 2),
                                            std::string("a\0\x00\xDC", 4)};
  // clear_token between cases is what lets the next load see only the next secret, not one left
  // over from the case before.
  for (const auto& secret : secrets) {
    store_as_other_program(secret);
    EXPECT_EQ(load_token(), std::nullopt) << secret.size() << " bytes";
    clear_token();
  }
}

TEST_F(TokenKeyringTest, EntryOfAnotherUserNameIsTheTokenUntilAWriteReplacesIt) {
  // The six bytes read back as "old" even though the item carries a different user and schema.
  store_as_other_program(std::string("o\0l\0d\0", 6), "someone else");
  EXPECT_EQ(load_token(), "old");
  // The write replaces the other program's item rather than adding one beside it, as the count of
  // one shows.
  ASSERT_TRUE(credential_write(entry(), "new").has_value());
  EXPECT_EQ(load_token(), "new");
  EXPECT_EQ(items_under_target().count, 1u);
}

TEST_F(TokenKeyringTest, ClearWithNothingStoredDoesNothing) {
  clear_token();
  EXPECT_EQ(load_token(), std::nullopt);
  // Deleting a missing entry reports failure, while clear_token above returns quietly.
  EXPECT_FALSE(credential_delete(entry()).has_value());
}

TEST_F(TokenKeyringTest, ClearRemovesTheEntry) {
  ASSERT_TRUE(credential_write(entry(), "secret").has_value());
  clear_token();
  EXPECT_EQ(load_token(), std::nullopt);
  EXPECT_EQ(items_under_target().count, 0u);
}

TEST_F(TokenKeyringTest, LockedKeyringGivesNoTokenAndAFailedWrite) {
  ASSERT_TRUE(credential_write(entry(), "earlier").has_value());
  // Locks the login collection through the Secret Service bus API, so items exist but cannot be
  // read without an unlock.
  ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                        ">/dev/null"),
            0);
  use_program_time_out();
  // load_token folds the no-answer case into nullopt; read_token below keeps it apart from "no
  // token".
  EXPECT_EQ(load_token(), std::nullopt);
  // Locked is no answer, never "no token".
  auto token = read_token();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), KEYRING_NO_ANSWER);
  EXPECT_FALSE(credential_write(entry(), "later").has_value());
}

// A store that never answers (its daemon stopped) counts as unreachable after the time-out.
TEST_F(TokenKeyringTest, StoreThatDoesNotAnswerCountsAsUnreachable) {
  ASSERT_TRUE(credential_write(entry(), "earlier").has_value());
  use_program_time_out();
  signal_keyring(SIGSTOP);
  EXPECT_EQ(load_token(), std::nullopt);
  auto written = credential_write(entry(), "later");
  // The daemon is woken before the assertions, so a failing ASSERT still leaves it running for the
  // tests that follow.
  signal_keyring(SIGCONT);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("no answer"), std::string::npos) << written.error();
  // The woken daemon may still carry out the write it had queued; either way it answers again.
  set_credential_store(platform::make_secret_service_store(PATIENT));
  // Either "earlier" or "later" may be stored now; the test only checks that some token is read.
  EXPECT_NE(load_token(), std::nullopt);
}

}  // namespace
}  // namespace mirelon_dalnik::app
