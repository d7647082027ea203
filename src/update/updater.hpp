#pragma once
// The updater: built from the updater settings, it asks the update endpoint for a newer release
// and downloads its installer, verified against the release key.
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/semver.hpp"
#include "runtime/runtime.hpp"
#include "update/errors.hpp"
#include "update/http.hpp"

namespace mirelon_dalnik::update {

struct Updater {
  std::vector<std::string> endpoints;
  std::string public_key;
  SemVer current_version;
  std::function<void()> exit_cleanup;  // runs just before the installer starts
  net::HttpClient http;                // the updater's own client
};

struct Release {
  std::string version;  // as the manifest gives it, leading "v" characters removed
  std::string url;
  std::string signature;
  bool operator==(const Release&) const = default;
};

// The bytes of a body held as text.
std::span<const std::uint8_t> as_bytes(std::string_view bytes);

// `settings` is the updater's entry of the plugin map: endpoints, pubkey, windows.installMode.
// `make_client` builds the updater's HTTPS client (build_updater_client outside tests).
std::expected<Updater, UpdateError> build_updater(
    const nlohmann::ordered_json& settings, SemVer current_version, std::function<void()> exit_cleanup,
    const std::function<std::expected<net::HttpClient, std::string>()>& make_client);

// The manifest request and the choice of release: none when nothing newer is offered.
runtime::Task<std::expected<std::optional<Release>, UpdateError>> find_update(const Updater& updater);

// The installer's bytes, only once its signature verified.
runtime::Task<std::expected<std::string, UpdateError>> download_update(const Updater& updater, const Release& release);

}  // namespace mirelon_dalnik::update
