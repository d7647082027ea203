#pragma once
// Failures of an update check. None of these texts is shown word for word: the settings page
// shows its own fixed text for any of them.
#include <string>
#include <string_view>

namespace mirelon_dalnik::update {

enum class UpdateErrorKind {
  NoEndpoints,
  InsecureEndpoint,
  Network,            // detail: the HTTP client's text
  NoReleaseManifest,  // no endpoint answered 2xx
  Manifest,           // detail: the JSON reader's text
  MissingKey,         // detail: the key
  BadPubDate,         // detail: why it is not RFC 3339
  NoTarget,
  DownloadStatus,  // detail: status code and reason phrase
  BadPublicKey,
  BadSignature,  // detail: what could not be decoded
  UnexpectedAlgorithm,
  OtherKey,
  SignatureInvalid,
  TrustedCommentInvalid,
  InvalidInstallerFormat,
  InstallUnavailable,  // detail: the platform's text
  Io,                  // detail: what could not be written
};

struct UpdateError {
  UpdateErrorKind kind;
  std::string detail;
};

inline constexpr std::string_view NO_ENDPOINTS_TEXT = "No update endpoints set.";
inline constexpr std::string_view INSECURE_ENDPOINT_TEXT =
    "The update endpoint must use a secure protocol such as https.";
inline constexpr std::string_view NO_RELEASE_MANIFEST_TEXT = "Could not fetch a valid release manifest.";
inline constexpr std::string_view MANIFEST_TEXT = "The update manifest could not be read: ";
inline constexpr std::string_view MISSING_KEY_TEXT = "The update manifest has no ";
inline constexpr std::string_view BAD_PUB_DATE_TEXT = "The update manifest's pub_date is not an RFC 3339 date-time: ";
inline constexpr std::string_view NO_TARGET_TEXT =
    "The update manifest has no platform entry for \"windows-x86_64-nsis\" or \"windows-x86_64\".";
inline constexpr std::string_view DOWNLOAD_STATUS_TEXT = "The update download failed with status ";
inline constexpr std::string_view BAD_PUBLIC_KEY_TEXT = "The update public key is not a minisign public key.";
inline constexpr std::string_view BAD_SIGNATURE_TEXT = "The update signature is not a minisign signature: ";
inline constexpr std::string_view UNEXPECTED_ALGORITHM_TEXT = "Unexpected signature algorithm.";
inline constexpr std::string_view OTHER_KEY_TEXT = "The update signature was made with another key.";
inline constexpr std::string_view SIGNATURE_INVALID_TEXT = "The update signature does not verify.";
inline constexpr std::string_view TRUSTED_COMMENT_INVALID_TEXT =
    "The trusted comment of the update signature does not verify.";
inline constexpr std::string_view INVALID_INSTALLER_FORMAT_TEXT = "The installer format is invalid.";
inline constexpr std::string_view IO_TEXT = "The installer could not be written: ";

std::string update_error_text(const UpdateError& error);

}  // namespace mirelon_dalnik::update
