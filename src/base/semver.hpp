#pragma once
// Semantic Versioning 2.0.0: parsing and precedence.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mirelon_dalnik {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers joined by ".", empty when none
  std::string build;  // build metadata joined by ".", empty when none

  bool operator==(const SemVer&) const = default;
};

// Strict parse of "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; the error names what is wrong.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

std::string to_string(const SemVer& version);

// Precedence: build metadata is ignored, a pre-release ranks below its release, and pre-release
// identifiers compare numerically when both are numeric, numeric below alphanumeric, by ASCII
// otherwise, a shorter list lower when all its identifiers equal the other's first ones.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace mirelon_dalnik
