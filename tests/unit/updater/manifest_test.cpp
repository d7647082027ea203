/*
 * Tests two parts of the manifest reading. check_rfc3339 must accept RFC 3339 date-times,
 * including lowercase t and z, fractions, a second of 60 and numeric offsets, and must name the
 * rule each bad one breaks. read_update_manifest must take `name` in place of `version`, refuse a
 * manifest that has both, read the positional array form, and refuse an installer URL that is not
 * absolute.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

namespace mirelon_dalnik::update {
namespace {

TEST(Rfc3339, AcceptsDateTimesAndSaysWhyOthersFail) {
  // 2024 and 2000 are leap years (2000 divides by 400), so their 29 February passes. Second 60 is
  // accepted, and -23:59 is the largest offset.
  for (auto valid : {"2025-11-02T09:30:00Z", "2025-11-02t09:30:00z", "2025-11-02T09:30:00.123456+02:00",
                     "2024-02-29T23:59:60-23:59", "2000-02-29T00:00:00+00:00", "1999-12-31T23:59:59.5Z"})
    EXPECT_TRUE(check_rfc3339(valid)) << valid;

  struct Case {
    const char* text;
    const char* reason;
  };
  // The reasons are compared as exact text, so rewording a message in check_rfc3339 means changing
  // this table too.
  for (const auto& c : std::vector<Case>{
           {"2025-02-29T10:00:00Z", "the day is out of range"},
           {"1900-02-29T10:00:00Z", "the day is out of range"},
           {"2025-04-31T10:00:00Z", "the day is out of range"},
           {"2025-13-01T10:00:00Z", "the month is out of range"},
           {"2025-11-02 09:30:00Z", "expected \"T\" after the date"},
           {"2025-11-02", "expected \"T\" after the date"},
           {"2025-11-02T24:00:00Z", "the hour is out of range"},
           {"2025-11-02T09:60:00Z", "the minute is out of range"},
           {"2025-11-02T09:30:61Z", "the second is out of range"},
           {"2025-11-02T09:30:00", "the time offset is missing"},
           {"2025-11-02T09:30:00.Z", "expected digits after the decimal point"},
           {"2025-11-02T09:30:00+0200", "expected a time offset as +HH:MM or -HH:MM"},
           {"2025-11-02T09:30:00+24:00", "the time offset is out of range"},
           {"2025-11-02T09:30:00ZZ", "unexpected text after the time offset"},
           {"2025-11-02T9:30:00Z", "expected a time as HH:MM:SS"},
           {"25-11-02T09:30:00Z", "expected a date as YYYY-MM-DD"},
           {"", "expected a date as YYYY-MM-DD"},
       }) {
    auto result = check_rfc3339(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.reason) << c.text;
  }
}

TEST(UpdateManifest, ReadsNameForVersionButNotBoth) {
  // The leading 'v' is dropped from `name`. Build metadata "7" stays in version_text and lands in
  // the last SemVer field.
  auto by_name = read_update_manifest(R"({"name":"v1.2.3+7","url":"https://h/x.exe","signature":"s"})");
  ASSERT_TRUE(by_name) << update_error_text(by_name.error());
  EXPECT_EQ(by_name->version_text, "1.2.3+7");
  EXPECT_EQ(by_name->version, (SemVer{1, 2, 3, "", "7"}));

  auto both = read_update_manifest(R"({"name":"1.2.3","version":"1.2.3","url":"https://h/x","signature":"s"})");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind, UpdateErrorKind::Manifest);

  // The array form is positional: the version, three nulls, then the URL and the signature, which
  // select_release_entry returns as the release entry.
  auto array_form = read_update_manifest(R"(["0.1.3", null, null, null, "https://h/x.exe", "s"])");
  ASSERT_TRUE(array_form) << update_error_text(array_form.error());
  EXPECT_EQ(select_release_entry(*array_form), (ReleaseEntry{"https://h/x.exe", "s"}));
}

TEST(UpdateManifest, RefusesAnInstallerUrlThatIsNotAbsolute) {
  // A bare path, a name with no scheme, a scheme with no host name, and a scheme with an empty
  // host must each fail as Manifest.
  for (auto url : {"/installer.exe", "installer.exe", "://h/x", "https://"}) {
    auto manifest = read_update_manifest(R"({"version":"0.1.3","url":")" + std::string(url) + R"(","signature":"s"})");
    ASSERT_FALSE(manifest) << url;
    EXPECT_EQ(manifest.error().kind, UpdateErrorKind::Manifest) << url;
  }
}

}  // namespace
}  // namespace mirelon_dalnik::update
