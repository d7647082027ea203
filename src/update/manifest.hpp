#pragma once
// The update manifest served at the update endpoint, and the choice of the installer in it.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/semver.hpp"
#include "update/errors.hpp"

namespace mirelon_dalnik::update {

// Target keys, tried in this order.
inline constexpr std::string_view UPDATE_INSTALLER_TARGET = "windows-x86_64-nsis";
inline constexpr std::string_view UPDATE_TARGET = "windows-x86_64";

struct ReleaseEntry {
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  bool operator==(const ReleaseEntry&) const = default;
};

struct UpdateManifest {
  std::string version_text;  // leading "v" characters removed
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, ReleaseEntry, std::less<>>> platforms;
  std::optional<ReleaseEntry> top_level;  // "url" and `signature`, when there is no `platforms`
};

// Nothing when `text` is an RFC 3339 date-time, else the reason.
std::expected<void, std::string> check_rfc3339(std::string_view text);

// Reads the manifest with the strict record reader; "name" stands in for "version".
std::expected<UpdateManifest, UpdateError> read_update_manifest(std::string_view body);

// The entry of the first target key that has one.
std::expected<ReleaseEntry, UpdateError> select_release_entry(const UpdateManifest& manifest);

}  // namespace mirelon_dalnik::update
