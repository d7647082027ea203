/*
 * Orders two release versions: Semantic Versioning precedence decides first, and build metadata,
 * which that precedence ignores, breaks ties identifier by identifier, so find_update can tell two
 * builds of one version apart.
 */
#include "update/version_order.hpp"

#include <algorithm>

namespace mirelon_dalnik::update {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers of any length: value first (compared without their leading zeros), then the one with
// more leading zeros higher.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Strips leading zeros, giving an empty view for all zeros; "007" and "7" both become "7", tie
  // on value, and then "007" ranks higher for its length.
  auto significant = [](std::string_view text) {
    auto first = text.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
  };
  auto sa = significant(a);
  auto sb = significant(b);
  // More significant digits means a larger value, so numbers of any length compare without
  // parsing: "100" beats "99" on length 3 against 2.
  if (auto c = sa.size() <=> sb.size(); c != 0) return c;
  if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
  return a.size() <=> b.size();
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool a_numeric = all_digits(a);
  bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) return compare_numeric(a, b);
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Splits off the identifier before the next "." and advances past it.
std::string_view next_identifier(std::string_view& rest) {
  auto dot = rest.find('.');
  auto id = rest.substr(0, dot);
  rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  return id;
}

}  // namespace

std::strong_ordering compare_build_metadata(std::string_view a, std::string_view b) {
  // With exactly one side empty, that side is lower: "" against "x" gives false <=> true, less.
  if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
  while (!a.empty() && !b.empty()) {
    if (auto c = compare_identifier(next_identifier(a), next_identifier(b)); c != 0) return c;
  }
  // Equal so far, the side with identifiers left is higher: "1.2" ranks below "1.2.0".
  return !a.empty() <=> !b.empty();
}

std::strong_ordering compare_release_versions(const SemVer& a, const SemVer& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  return compare_build_metadata(a.build, b.build);
}

}  // namespace mirelon_dalnik::update
