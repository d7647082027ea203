/*
 * Parses and validates the update manifest JSON and picks the release entry for this platform.
 * read_update_manifest parses strictly, reads the fields through json::read_record, strips leading
 * "v" characters and parses the version as SemVer, checks pub_date with check_rfc3339, then takes
 * either the per-target entries under platforms or the top-level url and signature, never both.
 * select_release_entry then returns the top-level entry or the entry of the first target key
 * found. Every URL must pass is_absolute_url, and each failure carries its own UpdateErrorKind.
 */
#include "update/manifest.hpp"

#include <array>

#include "json/json.hpp"

namespace mirelon_dalnik::update {
namespace {

using json::Field;
using json::Kind;

std::unexpected<UpdateError> manifest_error(std::string detail) {
  return std::unexpected(UpdateError{UpdateErrorKind::Manifest, std::move(detail)});
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "scheme://rest": enough to refuse relative references; the download checks the rest.
bool is_absolute_url(std::string_view url) {
  auto colon = url.find("://");
  if (colon == 0 || colon == std::string_view::npos || !is_alpha(url[0])) return false;
  for (char c : url.substr(0, colon))
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return url.size() > colon + 3;
}

std::expected<ReleaseEntry, UpdateError> read_entry(const json::Value& value, std::string_view key) {
  std::string name = "platform entry " + json::quote(key);
  // Both fields are required strings; the results are read by their position in this list.
  auto record = json::read_record(value, name, {{"url", Kind::String}, {"signature", Kind::String}});
  if (!record) return manifest_error(std::move(record.error()));
  ReleaseEntry entry{(*record)[0]->get<std::string>(), (*record)[1]->get<std::string>()};
  // The error names the entry by its quoted key, so a bad URL points at the target it came from.
  if (!is_absolute_url(entry.url)) return manifest_error("\"url\" of " + name + " is not an absolute URL");
  return entry;
}

// Reads `digits` decimal digits at `pos` into `out`.
bool read_number(std::string_view text, std::size_t pos, std::size_t digits, int& out) {
  // The length check comes first, so a short text fails instead of being read past its end; on a
  // non-digit, out may already hold a partial value.
  if (text.size() < pos + digits) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + digits; ++i) {
    if (!is_digit(text[i])) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: a year divisible by 100 is a leap year only if it is also divisible by 400.
  // month must already be 1 to 12, which check_rfc3339 tests before calling.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

}  // namespace

// date-time = full-date "T" full-time, with "T" and "Z" in either case; seconds up to 60 for a
// leap second.
std::expected<void, std::string> check_rfc3339(std::string_view text) {
  auto fail = [](const char* why) { return std::unexpected(std::string(why)); };
  int year, month, day, hour, minute, second;
  // Fixed positions: year at 0 to 3, month at 5 and 6, day at 8 and 9; each separator index is
  // read only after a size check.
  if (!read_number(text, 0, 4, year) || text.size() < 5 || text[4] != '-' || !read_number(text, 5, 2, month) ||
      text.size() < 8 || text[7] != '-' || !read_number(text, 8, 2, day))
    return fail("expected a date as YYYY-MM-DD");
  if (month < 1 || month > 12) return fail("the month is out of range");
  if (day < 1 || day > days_in_month(year, month)) return fail("the day is out of range");
  // Position 10 holds the date-time separator and 11 to 18 hold HH:MM:SS, so the optional fraction
  // and the offset start at 19.
  if (text.size() < 11 || (text[10] != 'T' && text[10] != 't')) return fail("expected \"T\" after the date");
  if (!read_number(text, 11, 2, hour) || text.size() < 14 || text[13] != ':' || !read_number(text, 14, 2, minute) ||
      text.size() < 17 || text[16] != ':' || !read_number(text, 17, 2, second))
    return fail("expected a time as HH:MM:SS");
  if (hour > 23) return fail("the hour is out of range");
  if (minute > 59) return fail("the minute is out of range");
  if (second > 60) return fail("the second is out of range");
  std::size_t pos = 19;
  // Any number of fraction digits is accepted, but at least one.
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == start) return fail("expected digits after the decimal point");
  }
  if (pos == text.size()) return fail("the time offset is missing");
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    // The offset is six characters: sign, HH, colon, MM. With a fraction ".5", pos is 21 at the
    // sign, and "+01:00" ends at 27, which must be the end of the text.
    int offset_hour, offset_minute;
    if (!read_number(text, pos + 1, 2, offset_hour) || text.size() < pos + 4 || text[pos + 3] != ':' ||
        !read_number(text, pos + 4, 2, offset_minute))
      return fail("expected a time offset as +HH:MM or -HH:MM");
    if (offset_hour > 23 || offset_minute > 59) return fail("the time offset is out of range");
    pos += 6;
  } else {
    return fail("expected \"Z\" or a time offset");
  }
  if (pos != text.size()) return fail("unexpected text after the time offset");
  return {};
}

std::expected<UpdateManifest, UpdateError> read_update_manifest(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return manifest_error(std::move(value.error()));

  // "name" is the same field as "version" under another key.
  std::string_view version_key = "version";
  // The alias is settled before the record is read, so the field list asks for whichever key is
  // present; with both present the manifest is refused, not one of them preferred.
  if (value->is_object() && value->contains("name")) {
    if (value->contains("version")) return manifest_error("duplicate field `version` (as \"version\" and \"name\")");
    version_key = "name";
  }
  // Only the version is required here; url and signature are checked further down, and only when
  // platforms is absent.
  auto record = json::read_record(*value, "UpdateManifest",
                                  {{version_key, Kind::String},
                                   {"notes", Kind::String, false},
                                   {"pub_date", Kind::String, false},
                                   {"platforms", Kind::Object, false},
                                   {"url", Kind::String, false},
                                   {"signature", Kind::String, false}});
  if (!record) return manifest_error(std::move(record.error()));
  const auto& fields = *record;

  UpdateManifest manifest;
  // fields follow the order of the list above, so index 0 is the version under whichever key was
  // used.
  std::string_view version = fields[0]->get_ref<const std::string&>();
  while (version.starts_with('v')) version.remove_prefix(1);
  auto parsed = parse_semver(version);
  if (!parsed) return manifest_error(std::move(parsed.error()));
  manifest.version_text = version;
  manifest.version = std::move(*parsed);
  if (fields[1]) manifest.notes = fields[1]->get<std::string>();
  if (fields[2]) {
    manifest.pub_date = fields[2]->get<std::string>();
    // An invalid date gets its own kind, BadPubDate, instead of Manifest.
    if (auto ok = check_rfc3339(*manifest.pub_date); !ok)
      return std::unexpected(UpdateError{UpdateErrorKind::BadPubDate, std::move(ok.error())});
  }
  // With platforms present every entry must be valid, and the return below skips the top-level
  // fields, so top_level stays empty. An empty platforms object gives an empty map, which
  // select_release_entry reports as NoTarget.
  if (fields[3]) {
    auto& platforms = manifest.platforms.emplace();
    for (const auto& [key, entry_value] : fields[3]->items()) {
      auto entry = read_entry(entry_value, key);
      if (!entry) return std::unexpected(std::move(entry.error()));
      platforms.emplace(key, std::move(*entry));
    }
    return manifest;
  }
  // Without platforms, url is checked before signature, so a manifest missing both reports url.
  if (!fields[4]) return std::unexpected(UpdateError{UpdateErrorKind::MissingKey, "\"url\""});
  if (!fields[5]) return std::unexpected(UpdateError{UpdateErrorKind::MissingKey, "\"signature\""});
  ReleaseEntry top{fields[4]->get<std::string>(), fields[5]->get<std::string>()};
  if (!is_absolute_url(top.url)) return manifest_error("\"url\" is not an absolute URL");
  manifest.top_level = std::move(top);
  return manifest;
}

std::expected<ReleaseEntry, UpdateError> select_release_entry(const UpdateManifest& manifest) {
  // Top-level "url" and `signature` serve every target, so the first key already finds them.
  if (manifest.top_level) return *manifest.top_level;
  if (manifest.platforms) {
    // The installer-specific key wins over the generic one when both are present.
    for (std::string_view target : {UPDATE_INSTALLER_TARGET, UPDATE_TARGET}) {
      if (auto it = manifest.platforms->find(target); it != manifest.platforms->end()) return it->second;
    }
  }
  return std::unexpected(UpdateError{UpdateErrorKind::NoTarget, {}});
}

}  // namespace mirelon_dalnik::update
