/*
 * Turns an UpdateError into one line of text. Each kind picks its fixed text from errors.hpp, and
 * the kinds whose text ends mid-phrase have the detail appended. Network and InstallUnavailable
 * give the detail alone.
 */
#include "update/errors.hpp"

namespace mirelon_dalnik::update {

std::string update_error_text(const UpdateError& error) {
  // Appends the detail with no separator: each fixed text used here already ends in its own space.
  auto with = [&](std::string_view text) { return std::string(text) + error.detail; };
  switch (error.kind) {
    case UpdateErrorKind::NoEndpoints:
      return std::string(NO_ENDPOINTS_TEXT);
    case UpdateErrorKind::InsecureEndpoint:
      return std::string(INSECURE_ENDPOINT_TEXT);
    case UpdateErrorKind::Network:
      return error.detail;
    case UpdateErrorKind::NoReleaseManifest:
      return std::string(NO_RELEASE_MANIFEST_TEXT);
    case UpdateErrorKind::Manifest:
      return with(MANIFEST_TEXT);
    case UpdateErrorKind::MissingKey:
      // The fixed text ends mid-sentence, so the period is added after the detail. For example,
      // the detail "version" gives "The update manifest has no version."
      return with(MISSING_KEY_TEXT) + ".";
    case UpdateErrorKind::BadPubDate:
      return with(BAD_PUB_DATE_TEXT);
    case UpdateErrorKind::NoTarget:
      return std::string(NO_TARGET_TEXT);
    case UpdateErrorKind::DownloadStatus:
      // With the detail "404 Not Found" this gives "The update download failed with status 404 Not
      // Found."
      return with(DOWNLOAD_STATUS_TEXT) + ".";
    case UpdateErrorKind::BadPublicKey:
      return std::string(BAD_PUBLIC_KEY_TEXT);
    case UpdateErrorKind::BadSignature:
      return with(BAD_SIGNATURE_TEXT);
    case UpdateErrorKind::UnexpectedAlgorithm:
      return std::string(UNEXPECTED_ALGORITHM_TEXT);
    case UpdateErrorKind::OtherKey:
      return std::string(OTHER_KEY_TEXT);
    case UpdateErrorKind::SignatureInvalid:
      return std::string(SIGNATURE_INVALID_TEXT);
    case UpdateErrorKind::TrustedCommentInvalid:
      return std::string(TRUSTED_COMMENT_INVALID_TEXT);
    case UpdateErrorKind::InvalidInstallerFormat:
      return std::string(INVALID_INSTALLER_FORMAT_TEXT);
    case UpdateErrorKind::InstallUnavailable:
      return error.detail;
    case UpdateErrorKind::Io:
      return with(IO_TEXT);
  }
  // Every named kind returns inside the switch. Only a value outside them, such as one cast from
  // an integer, reaches here and gets the detail alone.
  return error.detail;
}

}  // namespace mirelon_dalnik::update
