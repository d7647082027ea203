// The signature check against signatures made by the real minisign tool.
#include "update/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "fixtures.hpp"

namespace mirelon_dalnik::update {
namespace {

using testing::Bytes;

// The output buffer is sized to the base64 length, which is an upper bound on the decoded size,
// and is then cut to the decoded length. It decodes the padded, standard-alphabet variant.
std::string decode(std::string_view base64_text) {
  std::string out(base64_text.size(), '\0');
  std::size_t length = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), base64_text.data(),
                              base64_text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(length);
  return out;
}

// Replaces the line `index` of a decoded minisign file and encodes it again.
std::string with_line(const std::string& signature_base64, std::size_t index, const std::string& line) {
  std::string file = decode(signature_base64);
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  file.replace(start, file.find('\n', start) - start, line);
  return testing::base64(file);
}

// Uses the same walk as with_line and returns the line without its newline.
std::string line_of(const std::string& signature_base64, std::size_t index) {
  std::string file = decode(signature_base64);
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

// The key pair is made once per test inside `dir`. The signed data includes the byte values 0,
// 255, 10 and 13.
class Minisign : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  testing::MinisignKey key{dir.path(), "release"};
  Bytes data = Bytes{'M', 'Z', 1, 2, 3, 0, 255, 10, 13};

  // Passes the public-key file in base64, the form the updater settings hold.
  std::expected<void, UpdateError> verify(const Bytes& bytes, const std::string& signature) {
    return verify_update_signature(bytes, key.public_key_base64(), signature);
  }
};

TEST_F(Minisign, AcceptsPrehashedAndLegacySignatures) {
  auto prehashed = key.sign(data);
  auto legacy = key.sign(data, true);
  // The first two decoded bytes of the signature line name the algorithm: "ED" for pre-hashed and
  // "Ed" for legacy; both must verify.
  EXPECT_EQ(decode(line_of(prehashed, 1)).substr(0, 2), "ED");
  EXPECT_EQ(decode(line_of(legacy, 1)).substr(0, 2), "Ed");
  EXPECT_TRUE(verify(data, prehashed));
  EXPECT_TRUE(verify(data, legacy));
  // The test fixes the encoded public-key file at 152 characters.
  EXPECT_EQ(key.public_key_base64().size(), 152u);
}

TEST_F(Minisign, RefusesEachFaultWithItsOwnError) {
  testing::MinisignKey other(dir.path(), "other");
  Bytes tampered = data;
  // Flipping the low bit turns byte 3 from 2 into 3.
  tampered[3] ^= 1;
  auto good = key.sign(data);
  auto good_legacy = key.sign(data, true);
  // The signature line with another algorithm name: two bytes of its decoded form changed.
  std::string signature_line = decode(line_of(good, 1));
  // Only the algorithm bytes change; the key id and the signature bytes stay as signed.
  signature_line.replace(0, 2, "Ex");

  struct Case {
    const char* name;
    Bytes bytes;
    std::string signature;
    UpdateErrorKind kind;
  };
  // Each case must give its own kind. A signature from another key fails as OtherKey, not
  // SignatureInvalid. A changed trusted comment fails on its own. Broken structure, such as text
  // that is not base64, a missing trusted-comment line, a signature line too short to hold one, or
  // an empty string, fails as BadSignature.
  std::vector<Case> cases = {
      {"another key", data, other.sign(data), UpdateErrorKind::OtherKey},
      {"tampered byte", tampered, good, UpdateErrorKind::SignatureInvalid},
      {"tampered byte, legacy", tampered, good_legacy, UpdateErrorKind::SignatureInvalid},
      {"an html page", Bytes{'<', 'h', 't', 'm', 'l', '>'}, good, UpdateErrorKind::SignatureInvalid},
      {"changed trusted comment", data, with_line(good, 2, "trusted comment: a different release"),
       UpdateErrorKind::TrustedCommentInvalid},
      {"unknown algorithm", data, with_line(good, 1, testing::base64(signature_line)),
       UpdateErrorKind::UnexpectedAlgorithm},
      {"not base64", data, "not*base64", UpdateErrorKind::BadSignature},
      {"base64 of something else", data, testing::base64("hello\n"), UpdateErrorKind::BadSignature},
      {"no trusted comment", data, with_line(good, 2, "comment: x"), UpdateErrorKind::BadSignature},
      {"short signature line", data, with_line(good, 1, "RUQ="), UpdateErrorKind::BadSignature},
      {"empty", data, "", UpdateErrorKind::BadSignature},
  };
  for (const auto& c : cases) {
    auto result = verify(c.bytes, c.signature);
    // ASSERT stops at the first case that verifies. The error text streamed on the next line shows
    // which check answered when a kind differs.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << update_error_text(result.error());
  }
}

// The signature is valid, so each failure can only come from the key. All four keys must fail as
// BadPublicKey: a four-character string, a comment over a short line, the real file without its
// first line, and an empty string.
TEST_F(Minisign, RefusesAPublicKeyThatIsNotOne) {
  auto signature = key.sign(data);
  std::string file = decode(key.public_key_base64());
  for (const std::string& bad : {std::string("RWQ="), testing::base64("untrusted comment: x\nAAAA\n"),
                                 testing::base64(file.substr(file.find('\n') + 1)), std::string()}) {
    auto result = verify_update_signature(data, bad, signature);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().kind, UpdateErrorKind::BadPublicKey) << bad;
  }
}

// Each listed kind gets the same detail "x", so a set as large as the list means every kind has
// distinct text. Network is checked apart because its text is just its detail, while
// DownloadStatus embeds its detail in a sentence.
TEST(UpdateErrorText, EveryFailureHasItsOwnText) {
  std::vector<UpdateErrorKind> kinds = {UpdateErrorKind::NoEndpoints,
                                        UpdateErrorKind::InsecureEndpoint,
                                        UpdateErrorKind::NoReleaseManifest,
                                        UpdateErrorKind::Manifest,
                                        UpdateErrorKind::MissingKey,
                                        UpdateErrorKind::BadPubDate,
                                        UpdateErrorKind::NoTarget,
                                        UpdateErrorKind::DownloadStatus,
                                        UpdateErrorKind::BadPublicKey,
                                        UpdateErrorKind::BadSignature,
                                        UpdateErrorKind::UnexpectedAlgorithm,
                                        UpdateErrorKind::OtherKey,
                                        UpdateErrorKind::SignatureInvalid,
                                        UpdateErrorKind::TrustedCommentInvalid,
                                        UpdateErrorKind::InvalidInstallerFormat,
                                        UpdateErrorKind::Io};
  std::set<std::string> texts;
  for (auto kind : kinds) texts.insert(update_error_text({kind, "x"}));
  EXPECT_EQ(texts.size(), kinds.size());
  EXPECT_EQ(update_error_text({UpdateErrorKind::DownloadStatus, "404 Not Found"}),
            "The update download failed with status 404 Not Found.");
  EXPECT_EQ(update_error_text({UpdateErrorKind::Network, "Could not connect."}), "Could not connect.");
}

}  // namespace
}  // namespace mirelon_dalnik::update
