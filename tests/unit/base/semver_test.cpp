/*
 * Checks parse_semver, to_string and compare_precedence against semantic-versioning texts. Each
 * valid text must parse to the expected five fields and print back unchanged. Each invalid text
 * must be refused with an error that quotes it. Precedence is checked pairwise over an ordered
 * chain and for the metadata and long-number rules.
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelon_dalnik {
namespace {

struct ValidCase {
  std::string text;
  // Field order is major, minor, patch, prerelease and then build metadata, with an empty string
  // meaning absent.
  SemVer expected;
};

class SemVerValid : public testing::TestWithParam<ValidCase> {};

// The round trip requires to_string to reproduce the input exactly, so parsing must not normalise
// anything.
TEST_P(SemVerValid, ParsesAndPrintsBack) {
  const auto& [text, expected] = GetParam();
  auto version = parse_semver(text);
  ASSERT_TRUE(version.has_value()) << text << ": " << version.error();
  EXPECT_EQ(*version, expected) << text;
  EXPECT_EQ(to_string(*version), text);
}

// The largest std::uint64_t parses as a major version, while one more is refused in the invalid
// list. A numeric prerelease longer than 64 bits is kept as text. In the dashed case only the
// first hyphen separates, so the prerelease begins with three hyphens.
INSTANTIATE_TEST_SUITE_P(
    Texts, SemVerValid,
    testing::Values(ValidCase{"0.0.4", {0, 0, 4, "", ""}}, ValidCase{"0.1.2", {0, 1, 2, "", ""}},
                    ValidCase{"10.20.30", {10, 20, 30, "", ""}},
                    ValidCase{"1.1.2-prerelease+meta", {1, 1, 2, "prerelease", "meta"}},
                    ValidCase{"1.0.0-alpha", {1, 0, 0, "alpha", ""}}, ValidCase{"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
                    ValidCase{"1.0.0-x.7.z.92", {1, 0, 0, "x.7.z.92", ""}},
                    ValidCase{"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
                    ValidCase{"1.0.0-0A.is.legal", {1, 0, 0, "0A.is.legal", ""}},
                    ValidCase{"1.0.0-alpha.0valid", {1, 0, 0, "alpha.0valid", ""}},
                    ValidCase{"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
                    ValidCase{"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
                    ValidCase{"1.0.0+21AF26D3----117B344092BD", {1, 0, 0, "", "21AF26D3----117B344092BD"}},
                    ValidCase{"1.2.3+001", {1, 2, 3, "", "001"}},
                    ValidCase{"1.0.0+0.build.1-rc.10000aaa-kk-0.1", {1, 0, 0, "", "0.build.1-rc.10000aaa-kk-0.1"}},
                    ValidCase{"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", {1, 2, 3, "---RC-SNAPSHOT.12.9.1--.12", "788"}},
                    ValidCase{"18446744073709551615.0.0", {18446744073709551615u, 0, 0, "", ""}},
                    ValidCase{"1.0.0-99999999999999999999999", {1, 0, 0, "99999999999999999999999", ""}}));

class SemVerInvalid : public testing::TestWithParam<std::string> {};

// For the empty input, find("") returns 0, so the quoting check holds trivially there.
TEST_P(SemVerInvalid, IsRefusedWithAReason) {
  auto version = parse_semver(GetParam());
  ASSERT_FALSE(version.has_value()) << GetParam();
  EXPECT_NE(version.error().find(GetParam()), std::string::npos) << version.error();
}

// The list covers missing or extra parts, leading zeros in numeric fields and numeric prerelease
// identifiers, empty identifiers, surrounding spaces, a "v" prefix, non-ASCII and space
// characters, a repeated '+', and 2^64 as a major version.
INSTANTIATE_TEST_SUITE_P(Texts, SemVerInvalid,
                         testing::Values("", "1", "1.2", "1.2.3.4", "1.2.3.DEV", "1.2-SNAPSHOT", "v1.2.3", " 1.2.3",
                                         "1.2.3 ", "01.1.1", "1.01.1", "1.1.01", "-1.0.3-gamma+b7718", "+justmeta",
                                         "1..3", "1.2.3-", "1.2.3+", "1.2.3-0123", "1.2.3-0123.0123", "1.0.0-alpha..1",
                                         "1.0.0-alpha.", "1.0.0-alpha_beta", "1.1.2+.123", "9.8.7+meta+meta",
                                         "9.8.7-whatever+meta+meta", "1.2.3-é", "1.2.3+a b", "18446744073709551616.0.0",
                                         "+1.2.3", "1.2.-3"));

// The chain is strictly ascending, so each of the 12 × 12 pairs must compare as their indices do,
// with equality on the diagonal.
TEST(SemVerPrecedence, FollowsTheStandardsExampleChain) {
  const std::vector<std::string> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                          "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                          "1.0.0-rc.1",  "1.0.0",         "2.0.0",
                                          "2.1.0",       "2.1.1",         "10.0.0"};
  std::vector<SemVer> versions;
  for (const auto& text : chain) versions.push_back(parse_semver(text).value());
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      EXPECT_EQ(compare_precedence(versions[i], versions[j]), i <=> j) << chain[i] << " vs " << chain[j];
    }
  }
}

// Build metadata is ignored, and numeric identifiers compare by value even beyond 64 bits. A
// numeric identifier sorts below an alphanumeric one, and alphanumerics compare by ASCII, so 'B'
// (66) sorts before 'a' (97).
TEST(SemVerPrecedence, IgnoresBuildMetadataAndComparesLongNumbersNumerically) {
  auto v = [](const char* text) { return parse_semver(text).value(); };
  EXPECT_EQ(compare_precedence(v("1.0.0+a"), v("1.0.0+b")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("1.0.0-rc.1+a"), v("1.0.0-rc.1")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("1.0.0-99999999999999999999999"), v("1.0.0-9")), std::strong_ordering::greater);
  EXPECT_EQ(compare_precedence(v("1.0.0-999"), v("1.0.0-a")), std::strong_ordering::less);
  EXPECT_EQ(compare_precedence(v("1.0.0-B"), v("1.0.0-a")), std::strong_ordering::less);
}

}  // namespace
}  // namespace mirelon_dalnik
