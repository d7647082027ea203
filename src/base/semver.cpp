/*
 * Parses Semantic Versioning strings. The build metadata is cut off at the first '+', then the
 * pre-release at the first '-', and the rest is split into three numbers. compare_precedence
 * orders versions by the core numbers, then by pre-release identifiers, and never looks at build
 * metadata. split_dots is the one splitter used for all three parts.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace mirelon_dalnik {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// Always gives at least one part: "" gives one empty part, and "a..b" gives "a", "" and "b", so
// callers see empty identifiers.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// A numeric identifier: "0" or digits without a leading zero.
std::expected<std::uint64_t, std::string> parse_number(std::string_view text, std::string_view what) {
  std::string name(what);
  if (text.empty()) return std::unexpected(name + " is empty");
  if (!all_digits(text)) return std::unexpected(name + " is not a number");
  if (text.size() > 1 && text[0] == '0') return std::unexpected(name + " has a leading zero");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits are already checked, so an error here means out of range, for example
  // 18446744073709551616.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::unexpected(name + " is too large");
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; pre-release numbers take no leading zero.
std::expected<void, std::string> check_identifiers(std::string_view text, bool pre_release) {
  std::string name = pre_release ? "pre-release" : "build metadata";
  for (auto id : split_dots(text)) {
    if (id.empty()) return std::unexpected(name + " has an empty identifier");
    if (!std::all_of(id.begin(), id.end(), is_identifier_char))
      return std::unexpected(name + " identifier \"" + std::string(id) + "\" has a character outside [0-9A-Za-z-]");
    // Only all-digit identifiers count as numbers, so "0a" is accepted and "01" is not.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id))
      return std::unexpected(name + " identifier \"" + std::string(id) + "\" has a leading zero");
  }
  return {};
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool a_numeric = all_digits(a);
  bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // No leading zeros, so a longer number is larger; this also holds past 64 bits.
    if (auto by_length = a.size() <=> b.size(); by_length != 0) return by_length;
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below an alphanumeric one.
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return std::unexpected("invalid version \"" + std::string(text) + "\": " + why);
  };
  std::string_view rest = text;
  SemVer version;

  // '+' is cut first so that a '-' inside the build metadata, as in "1.0.0+a-b", is not read as
  // the start of a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    if (auto ok = check_identifiers(build, false); !ok) return fail(ok.error());
    version.build = build;
    rest = rest.substr(0, plus);
  }
  // The first '-' starts the pre-release, and the core has no '-', so "1.0.0-rc-1" gives the
  // pre-release "rc-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    if (auto ok = check_identifiers(pre, true); !ok) return fail(ok.error());
    version.pre = pre;
    rest = rest.substr(0, dash);
  }

  auto core = split_dots(rest);
  if (core.size() != 3) return fail("expected MAJOR.MINOR.PATCH");
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  const char* names[] = {"major version", "minor version", "patch version"};
  for (int i = 0; i < 3; ++i) {
    auto number = parse_number(core[i], names[i]);
    if (!number) return fail(number.error());
    *fields[i] = *number;
  }
  return version;
}

std::string to_string(const SemVer& version) {
  std::string text =
      std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' + std::to_string(version.patch);
  if (!version.pre.empty()) text += '-' + version.pre;
  if (!version.build.empty()) text += '+' + version.build;
  return text;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version with a pre-release ranks below the same core without one: empty against non-empty is
  // true <=> false, which is greater. Two empty pre-releases compare equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  auto left = split_dots(a.pre);
  auto right = split_dots(b.pre);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    if (auto c = compare_identifier(left[i], right[i]); c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list is greater, so 1.0.0-alpha <
  // 1.0.0-alpha.1.
  return left.size() <=> right.size();
}

}  // namespace mirelon_dalnik
