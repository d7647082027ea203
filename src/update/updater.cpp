/*
 * Turns the updater's settings into an Updater, asks its endpoints for a newer release and fetches
 * that release's installer. build_updater must succeed first; find_update then yields the Release
 * that download_update takes. Each HTTP request and the signature check run through
 * runtime::run_blocking and are awaited before the function goes on, so their lambdas can capture
 * locals by reference.
 */
#include "update/updater.hpp"

#include "config/app_config.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/version_order.hpp"

namespace mirelon_dalnik::update {
namespace {

bool is_https(std::string_view url) {
  constexpr std::string_view SCHEME = "https://";
  if (url.size() <= SCHEME.size()) return false;
  for (std::size_t i = 0; i < SCHEME.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != SCHEME[i]) return false;
  return true;
}

}  // namespace

// A view over the same bytes, not a copy, valid only while the viewed storage lives.
std::span<const std::uint8_t> as_bytes(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

std::expected<Updater, UpdateError> build_updater(
    const nlohmann::ordered_json& settings, SemVer current_version, std::function<void()> exit_cleanup,
    const std::function<std::expected<net::HttpClient, std::string>()>& make_client) {
  Updater updater;
  // Settings that are not an object, and endpoint entries that are not strings, are skipped here;
  // an empty list is caught below.
  if (settings.is_object()) {
    auto endpoints = settings.find(config::UPDATER_ENDPOINTS_KEY);
    if (endpoints != settings.end() && endpoints->is_array())
      for (const auto& endpoint : *endpoints)
        if (endpoint.is_string()) updater.endpoints.push_back(endpoint.get<std::string>());
    auto pubkey = settings.find(config::UPDATER_PUBKEY_KEY);
    if (pubkey != settings.end() && pubkey->is_string()) updater.public_key = pubkey->get<std::string>();
  }
  if (updater.endpoints.empty()) return std::unexpected(UpdateError{UpdateErrorKind::NoEndpoints, {}});
  // One non-HTTPS endpoint rejects the whole configuration, and the client is built only after
  // every endpoint passed.
  for (const auto& endpoint : updater.endpoints)
    if (!is_https(endpoint)) return std::unexpected(UpdateError{UpdateErrorKind::InsecureEndpoint, {}});
  auto http = make_client();
  if (!http) return std::unexpected(UpdateError{UpdateErrorKind::Network, std::move(http.error())});
  updater.http = std::move(*http);
  updater.current_version = std::move(current_version);
  updater.exit_cleanup = std::move(exit_cleanup);
  return updater;
}

runtime::Task<std::expected<std::optional<Release>, UpdateError>> find_update(const Updater& updater) {
  // Holds the latest failure, so when every endpoint fails the error reported is the last one's.
  std::optional<UpdateError> failure;
  for (const auto& endpoint : updater.endpoints) {
    auto reply = co_await runtime::run_blocking(
        [&] { return updater_get(updater.http, endpoint, "application/json", MAX_MANIFEST_BYTES); });
    if (!reply) {
      failure = UpdateError{UpdateErrorKind::Network, std::move(reply.error())};
      continue;
    }
    // Outside 2xx this endpoint gives nothing; the next one is asked.
    if (reply->status < 200 || reply->status > 299) {
      failure = UpdateError{UpdateErrorKind::NoReleaseManifest, {}};
      continue;
    }
    // 204 is a 2xx answer meaning nothing is offered; the search ends without asking later
    // endpoints.
    if (reply->status == 204) co_return std::nullopt;

    auto manifest = read_update_manifest(reply->body);
    // A manifest that fails to parse ends the search; only network errors and non-2xx statuses
    // move on to the next endpoint.
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    // Only a strictly greater version counts: the running version itself, or an older one, means
    // nothing to install.
    if (compare_release_versions(manifest->version, updater.current_version) != std::strong_ordering::greater)
      co_return std::nullopt;
    auto entry = select_release_entry(*manifest);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    co_return Release{manifest->version_text, std::move(entry->url), std::move(entry->signature)};
  }
  co_return std::unexpected(failure.value_or(UpdateError{UpdateErrorKind::NoReleaseManifest, {}}));
}

runtime::Task<std::expected<std::string, UpdateError>> download_update(const Updater& updater, const Release& release) {
  auto reply = co_await runtime::run_blocking(
      [&] { return updater_get(updater.http, release.url, "application/octet-stream", MAX_DOWNLOAD_BYTES); });
  if (!reply) co_return std::unexpected(UpdateError{UpdateErrorKind::Network, std::move(reply.error())});
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(UpdateError{UpdateErrorKind::DownloadStatus, status_text(reply->status)});
  // The body is checked against the configured key before it is returned, so a caller never
  // receives unverified bytes.
  auto verified = co_await runtime::run_blocking(
      [&] { return verify_update_signature(as_bytes(reply->body), updater.public_key, release.signature); });
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  co_return std::move(reply->body);
}

}  // namespace mirelon_dalnik::update
