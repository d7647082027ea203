#pragma once
// The order in which releases are compared with the running version.
#include <compare>
#include <string_view>

#include "base/semver.hpp"

namespace mirelon_dalnik::update {

// Build metadata as a last tie-break: none ranks lowest; identifiers left to right, numeric ones
// by value and then more leading zeros higher, numeric below alphanumeric, alphanumeric ones by
// bytes; a shorter list below a longer one.
std::strong_ordering compare_build_metadata(std::string_view a, std::string_view b);

// Semantic Versioning precedence, then the build-metadata tie-break.
std::strong_ordering compare_release_versions(const SemVer& a, const SemVer& b);

}  // namespace mirelon_dalnik::update
