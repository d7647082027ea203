/*
 * Tests the WinCred-backed CredentialStore against the system credential API itself. Each test
 * deletes the generic credential under one fixed target before and after it runs, so no earlier
 * run can leave a record behind. Writes go through the store, then CredReadW or CredEnumerateW
 * shows what the system actually holds. The tests cover how fields are stored, replacement by a
 * second write, not_found on a missing record, removal and the secret size limit.
 */
#include "platform/windows/credentials_wincred.hpp"

#include <windows.h>
#include <gtest/gtest.h>
#include <wincred.h>

#include <memory>
#include <string>

namespace mirelon_dalnik::platform {
namespace {

// The store takes the narrow form and the direct API calls take the wide one; both must name the
// same target, or the checks read a different record.
constexpr const char* TARGET = "test.mirelon-dalnik";
constexpr const wchar_t* TARGET_WIDE = L"test.mirelon-dalnik";

// "tok" and U+1F600 (a surrogate pair) as little-endian UTF-16.
SecretBytes token_bytes() { return {'t', 0, 'o', 0, 'k', 0, 0x3D, 0xD8, 0x00, 0xDE}; }

// The user name defaults to "token", which the first test expects to find stored.
CredentialRecord record_with(SecretBytes secret, std::string user = "token") {
  return {TARGET, std::move(user), "", "Mirelon Dalnik test", CredentialPersist::enterprise, std::move(secret)};
}

// Releases the CREDENTIALW that CredReadW allocated, once the pointer returned by system_record
// goes out of scope.
struct CredFreeDeleter {
  void operator()(CREDENTIALW* credential) const { CredFree(credential); }
};

class WinCredStoreTest : public testing::Test {
 protected:
  // The result is ignored because the record is normally absent.
  void SetUp() override { CredDeleteW(TARGET_WIDE, CRED_TYPE_GENERIC, 0); }
  void TearDown() override { CredDeleteW(TARGET_WIDE, CRED_TYPE_GENERIC, 0); }

  // The record as the system holds it, read without the store under test.
  static std::unique_ptr<CREDENTIALW, CredFreeDeleter> system_record() {
    CREDENTIALW* found = nullptr;
    // Any CredReadW failure gives nullptr, which RemoveDeletesTheRecord takes to mean the record
    // is gone.
    if (!CredReadW(TARGET_WIDE, CRED_TYPE_GENERIC, 0, &found)) return nullptr;
    return std::unique_ptr<CREDENTIALW, CredFreeDeleter>(found);
  }

  std::shared_ptr<CredentialStore> store_ = make_wincred_store();
};

TEST_F(WinCredStoreTest, WritesTheRecordFieldByFieldAndReadsTheSecretBack) {
  ASSERT_TRUE(store_->write(record_with(token_bytes())).has_value());

  auto stored = system_record();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(stored->Flags, 0u);
  EXPECT_EQ(std::wstring(stored->TargetName), TARGET_WIDE);
  EXPECT_EQ(std::wstring(stored->UserName), L"token");
  EXPECT_EQ(stored->TargetAlias ? std::wstring(stored->TargetAlias) : L"", L"");
  EXPECT_EQ(stored->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(stored->AttributeCount, 0u);
  auto expected = token_bytes();
  ASSERT_EQ(stored->CredentialBlobSize, expected.size());
  // The ten bytes must come back exactly, surrogate pair included, with no text conversion on the
  // way.
  EXPECT_EQ(SecretBytes(stored->CredentialBlob, stored->CredentialBlob + stored->CredentialBlobSize), expected);

  auto read = store_->read(TARGET);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(*read, expected);
}

TEST_F(WinCredStoreTest, ASecondWriteReplacesTheRecordWhateverItsUserName) {
  ASSERT_TRUE(store_->write(record_with(token_bytes())).has_value());
  ASSERT_TRUE(store_->write(record_with({'n', 0, 'e', 0, 'w', 0}, "someone else")).has_value());

  DWORD count = 0;
  PCREDENTIALW* found = nullptr;
  // Filtering on the exact target, a count of one shows the second write replaced the record
  // rather than adding one under the new user name.
  ASSERT_TRUE(CredEnumerateW(TARGET_WIDE, 0, &count, &found));
  CredFree(found);
  EXPECT_EQ(count, 1u);
  auto read = store_->read(TARGET);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (SecretBytes{'n', 0, 'e', 0, 'w', 0}));
}

TEST_F(WinCredStoreTest, AMissingRecordIsNotFoundForReadAndRemove) {
  auto read = store_->read(TARGET);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, CredentialFailureKind::not_found);
  auto removed = store_->remove(TARGET);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind, CredentialFailureKind::not_found);
}

TEST_F(WinCredStoreTest, RemoveDeletesTheRecord) {
  ASSERT_TRUE(store_->write(record_with(token_bytes())).has_value());
  ASSERT_TRUE(store_->remove(TARGET).has_value());
  EXPECT_EQ(system_record(), nullptr);
  // After a remove, reading the same target is not_found too.
  EXPECT_EQ(store_->read(TARGET).error().kind, CredentialFailureKind::not_found);
}

// Wine accepts any size; the limit is ours.
TEST_F(WinCredStoreTest, TakesASecretAtTheLimitAndRefusesOneByteMoreKeepingTheEarlierRecord) {
  SecretBytes at_limit(CREDENTIAL_BLOB_MAX_BYTES, 0x41);
  ASSERT_TRUE(store_->write(record_with(at_limit)).has_value());

  // One byte over the limit is refused with kind failed, and its text must mention 2560.
  auto refused = store_->write(record_with(SecretBytes(CREDENTIAL_BLOB_MAX_BYTES + 1, 0x42)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CredentialFailureKind::failed);
  EXPECT_NE(refused.error().text.find("2560"), std::string::npos) << refused.error().text;
  // The refused write leaves the earlier record in place: the read still returns the 0x41 bytes,
  // not the 0x42 ones.
  auto read = store_->read(TARGET);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, at_limit);
}

}  // namespace
}  // namespace mirelon_dalnik::platform
