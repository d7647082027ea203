// The device token entry against the in-memory credential store.
#include "app/token.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/credentials_fake.hpp"

namespace mirelon_dalnik::app {
namespace {

using platform::CredentialFailure;
using platform::CredentialFailureKind;
using platform::CredentialRecord;
using platform::FakeCredentialStore;
using platform::SecretBytes;

// "a", "é", "€" and U+1F600 as a surrogate pair.
const std::string MIXED = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
// The exact secret bytes a write of MIXED must leave in the record; stored raw, they must load
// back as MIXED.
const SecretBytes MIXED_UTF16LE = {0x61, 0x00, 0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE};
const std::string GRINNING = "\xF0\x9F\x98\x80";  // two code units

// Concatenates piece the given number of times; zero or fewer gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Each test gets a fresh fake store, which SetUp installs and TearDown removes. Presence and
// records therefore never carry over between tests.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override { set_credential_store(store); }
  void TearDown() override { set_credential_store(nullptr); }

  CredentialEntry entry() {
    auto made = token_entry();
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  // An entry as another program might write it under the same target name.
  void store_raw(SecretBytes secret, std::string user_name = "token") {
    // Builds the record directly, with the other fields left at their defaults, and writes it past
    // credential_write. This skips the UTF-16 conversion and the length limit. The ASSERT only
    // leaves store_raw.
    CredentialRecord record;
    record.target_name = std::string(CREDENTIAL_TARGET);
    record.user_name = std::move(user_name);
    record.secret = std::move(secret);
    ASSERT_TRUE(store->write(record).has_value());
  }

  // Shared, so the test can inspect calls and records after handing the store to
  // set_credential_store.
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
};

TEST_F(TokenTest, EntryHoldsTheRecordNamesAndTouchesNoStore) {
  CredentialEntry made = entry();
  EXPECT_EQ(made.user_name, "token");
  EXPECT_EQ(made.target_name, CREDENTIAL_TARGET);
  EXPECT_EQ(made.target_alias, "");
  EXPECT_FALSE(made.comment.empty());
  EXPECT_LE(made.comment.size(), 256u);
  // Building the entry must not call into the store.
  EXPECT_EQ(store->calls(), 0u);
}

TEST_F(TokenTest, WriteStoresTheDataModelRecordAndLoadGivesTheTextBack) {
  ASSERT_TRUE(credential_write(entry(), MIXED).has_value());
  auto record = store->record(CREDENTIAL_TARGET);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->target_name, "token.mirelon-dalnik");
  EXPECT_EQ(record->user_name, "token");
  EXPECT_EQ(record->target_alias, "");
  EXPECT_EQ(record->comment, CREDENTIAL_COMMENT);
  EXPECT_EQ(record->persist, platform::CredentialPersist::enterprise);
  EXPECT_EQ(record->secret, MIXED_UTF16LE);
  EXPECT_EQ(load_token(), MIXED);
}

TEST_F(TokenTest, SecondWriteReplacesTheFirst) {
  ASSERT_TRUE(credential_write(entry(), "first").has_value());
  ASSERT_TRUE(credential_write(entry(), "second").has_value());
  EXPECT_EQ(store->record_count(), 1u);
  EXPECT_EQ(load_token(), "second");
}

TEST_F(TokenTest, LimitIsCountedInUtf16CodeUnits) {
  struct Case {
    std::string text;
    bool stored;
  };
  // Each case is counted in code units, not bytes. 1278 'a' plus GRINNING's two units makes 1280
  // and is stored, while 1279 plus two makes 1281 and is refused. 1280 "é" are 2560 bytes but 1280
  // units, so a byte count would wrongly refuse that case.
  const std::vector<Case> cases = {
      {std::string(1280, 'a'), true},
      {std::string(1281, 'a'), false},
      {std::string(1278, 'a') + GRINNING, true},   // 1,280 units
      {std::string(1279, 'a') + GRINNING, false},  // 1,281 units
      {repeat("\xC3\xA9", 1280), true},            // 2,560 bytes of UTF-8, 1,280 units
  };
  for (const auto& c : cases) {
    // Every case first writes "earlier", so a refused case can show that the earlier entry is
    // kept.
    ASSERT_TRUE(credential_write(entry(), "earlier").has_value());
    // The call count is taken after that write, so a refused write must add zero store calls.
    std::size_t calls = store->calls();
    auto written = credential_write(entry(), c.text);
    EXPECT_EQ(written.has_value(), c.stored) << c.text.size() << " bytes";
    if (c.stored) {
      EXPECT_EQ(load_token(), c.text);
    } else {
      EXPECT_NE(written.error().find("1280"), std::string::npos) << written.error();
      EXPECT_EQ(store->calls(), calls) << "refused before any call into the store";
      EXPECT_EQ(load_token(), "earlier");
    }
  }
}

TEST_F(TokenTest, TextThatIsNotUtf8IsRefusedBeforeTheStore) {
  // 0xFF never occurs in UTF-8, so the text is refused without any call into the store.
  auto written = credential_write(entry(), "bad \xFF byte");
  EXPECT_FALSE(written.has_value());
  EXPECT_EQ(store->calls(), 0u);
}

TEST_F(TokenTest, SecretsThatAreNotUtf16ReadAsNoToken) {
  const std::vector<SecretBytes> secrets = {
      {'a', 'b', 'c'},                       // odd length
      {'a'},                                 // one byte
      {0x00, 0xD8},                          // lone high surrogate
      {0x00, 0xDC, 'a', 0x00},               // lone low surrogate
      {'a', 0x00, 0x3D, 0xD8},               // high surrogate at the end
      {0x00, 0xDE, 0x3D, 0xD8},              // pair in the wrong order
      {0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE},  // high followed by a full pair
  };
  for (const auto& secret : secrets) {
    // Each raw write replaces the last one under the same target. Both load_token and
    // credential_read must reject it.
    store_raw(secret);
    EXPECT_EQ(load_token(), std::nullopt) << secret.size() << " bytes";
    EXPECT_FALSE(credential_read(entry()).has_value());
  }
}

TEST_F(TokenTest, EntryOfAnotherUserNameIsReadAsTheToken) {
  store_raw(MIXED_UTF16LE, "someone else");
  EXPECT_EQ(load_token(), MIXED);
}

TEST_F(TokenTest, NothingStored) {
  EXPECT_EQ(load_token(), std::nullopt);
  clear_token();
  // With nothing stored, clear_token stays quiet while credential_delete reports failure.
  EXPECT_FALSE(credential_delete(entry()).has_value());
  EXPECT_EQ(store->record_count(), 0u);
}

TEST_F(TokenTest, ClearRemovesTheEntry) {
  ASSERT_TRUE(credential_write(entry(), "secret").has_value());
  clear_token();
  EXPECT_EQ(store->record_count(), 0u);
  EXPECT_EQ(load_token(), std::nullopt);
}

TEST_F(TokenTest, StoreFailuresGiveNoTokenAndKeepTheEarlierEntry) {
  ASSERT_TRUE(credential_write(entry(), "earlier").has_value());
  // Both failure kinds are treated alike.
  for (auto kind : {CredentialFailureKind::unreachable, CredentialFailureKind::failed}) {
    store->fail_with(CredentialFailure{kind, "store says no"});
    EXPECT_EQ(load_token(), std::nullopt);
    // clear_token during the failure must not remove the entry, as the later load of "earlier"
    // shows.
    clear_token();
    auto written = credential_write(entry(), "later");
    ASSERT_FALSE(written.has_value());
    // The store's own message is passed through unchanged.
    EXPECT_EQ(written.error(), "store says no");
    store->fail_with(std::nullopt);
    EXPECT_EQ(load_token(), "earlier");
  }
}

// Only an answer of the store changes what is known of the token: one that does not answer (or
// fails) is its own error, never "no token", and leaves the presence as it was.
TEST_F(TokenTest, ReadsAndDeletesTellANoAnswerFromNoToken) {
  EXPECT_EQ(token_presence(), TokenPresence::unknown);
  using Read = std::expected<std::optional<std::string>, std::string>;
  // Nothing stored is a successful answer of nullopt, and it moves the presence from unknown to
  // absent.
  EXPECT_EQ(read_token(), Read(std::nullopt));
  EXPECT_EQ(token_presence(), TokenPresence::absent);
  ASSERT_TRUE(credential_write(entry(), "tok").has_value());
  EXPECT_EQ(token_presence(), TokenPresence::stored);
  for (auto kind : {CredentialFailureKind::unreachable, CredentialFailureKind::failed}) {
    store->fail_with(CredentialFailure{kind, "store says no"});
    EXPECT_EQ(read_token(), Read(std::unexpect, KEYRING_NO_ANSWER));
    // A failed delete leaves the presence at stored.
    EXPECT_EQ(remove_token().error(), KEYRING_NO_ANSWER);
    EXPECT_EQ(token_presence(), TokenPresence::stored);
    store->fail_with(std::nullopt);
  }
  EXPECT_EQ(read_token(), Read(std::optional<std::string>("tok")));
  EXPECT_TRUE(remove_token().has_value());
  EXPECT_EQ(token_presence(), TokenPresence::absent);
  EXPECT_TRUE(remove_token().has_value()) << "nothing to delete is done too";
  // Installing a store again, even the same one, resets the presence to unknown.
  set_credential_store(store);
  EXPECT_EQ(token_presence(), TokenPresence::unknown) << "a new store has said nothing yet";
}

TEST(TokenWithoutStore, EntryFailsAndEveryUserCopes) {
  set_credential_store(nullptr);
  EXPECT_FALSE(token_entry().has_value());
  EXPECT_EQ(load_token(), std::nullopt);
  // With no store, clear_token must simply return.
  clear_token();
}

}  // namespace
}  // namespace mirelon_dalnik::app
