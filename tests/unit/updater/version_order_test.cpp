/*
 * Checks that compare_release_versions orders parsed versions as the ASCENDING lists say. Each
 * list is strictly ascending, so every pair of entries is compared and the result must match the
 * order of their positions. Identical texts must compare equal, build metadata included. Every
 * version passes through v, which reports any text that fails to parse.
 */
#include "update/version_order.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mirelon_dalnik::update {
namespace {

SemVer v(std::string_view text) {
  auto parsed = parse_semver(text);
  // EXPECT rather than ASSERT, so one bad text fails the test but the remaining comparisons still
  // run.
  EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  // On a parse failure a default SemVer stands in, so the comparison still has a value to work on.
  return parsed.value_or(SemVer{});
}

// Each list is strictly ascending.
const std::vector<std::vector<std::string_view>> ASCENDING = {
    // Semantic Versioning 2.0.0, items 11.2 and 11.4.
    {"1.0.0", "2.0.0", "2.1.0", "2.1.1"},
    {"1.0.0-alpha", "1.0.0"},
    {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
     "1.0.0"},
    // Numbers, not digits; numeric below alphanumeric; ASCII order ("-" and upper case first).
    {"0.9.0", "0.10.0", "0.10.1"},
    {"1.0.0-2", "1.0.0-10", "1.0.0-1a", "1.0.0-A", "1.0.0-a"},
    {"1.0.0-0", "1.0.0--"},
    {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
    // The running version against releases.
    {"0.1.2-rc.1", "0.1.2", "0.1.2+1", "0.1.3", "0.2.0-beta", "0.2.0"},
    // Build metadata: none lowest, then by identifiers.
    {"1.0.0", "1.0.0+0", "1.0.0+1", "1.0.0+01", "1.0.0+001", "1.0.0+2", "1.0.0+10", "1.0.0+a"},
    {"1.0.0+1", "1.0.0+1.0", "1.0.0+1.0.0", "1.0.0+1.1"},
    {"1.0.0+A", "1.0.0+B", "1.0.0+a", "1.0.0+a-b", "1.0.0+ab"},
    {"1.0.0+1a", "1.0.0+a1"},
    {"1.0.0-alpha+zzz", "1.0.0-beta", "1.0.0-beta+exp.sha.5114f85"},
    {"1.0.0+99999999999999999999", "1.0.0+0100000000000000000000"},
};

TEST(VersionOrder, EveryListAscendsStrictly) {
  for (const auto& list : ASCENDING) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (std::size_t j = 0; j < list.size(); ++j) {
        // Indices give the expected answer. For example, i=0 and j=2 yield less, so list[0] must
        // compare below list[2]. Checking every ordered pair, i==j included, covers equality, both
        // directions and entries that are not neighbours.
        auto expected = i <=> j;
        EXPECT_EQ(compare_release_versions(v(list[i]), v(list[j])), expected) << list[i] << " vs " << list[j];
      }
    }
  }
}

TEST(VersionOrder, EqualVersionsCompareEqual) {
  for (auto text : {"0.1.2", "1.0.0-rc.1", "1.0.0+build.7", "1.0.0-x.7+007"})
    EXPECT_EQ(compare_release_versions(v(text), v(text)), std::strong_ordering::equal) << text;
}

}  // namespace
}  // namespace mirelon_dalnik::update
