#pragma once
// Minisign signature check of a downloaded installer.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "update/errors.hpp"

namespace mirelon_dalnik::update {

// `public_key` and `signature` are each the base64 text (standard alphabet) of a minisign file.
// Both the legacy algorithm "Ed" (over the data) and the pre-hashed "ED" (over its BLAKE2b-512
// hash) are accepted; the key ids must match, and the global signature must cover the signature
// followed by the trusted comment.
std::expected<void, UpdateError> verify_update_signature(std::span<const std::uint8_t> data,
                                                         std::string_view public_key, std::string_view signature);

}  // namespace mirelon_dalnik::update
