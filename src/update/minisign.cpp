/*
 * Checks a downloaded installer against a minisign signature with libsodium's Ed25519. The public
 * key and the signature each arrive as base64 of a whole minisign file; decode_base64 and
 * file_lines turn them into lines, and read_public_key and read_signature decode the binary lines
 * into fixed-size arrays. verify_update_signature then checks, in order, the key, the signature
 * file, the algorithm, the key id, the signature over the data or its hash, and the global
 * signature over signature plus trusted comment, with a distinct error kind for each step.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/fatal.hpp"

namespace mirelon_dalnik::update {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// Binary lines start with the two algorithm bytes, then the key id, then the 32-byte key or the
// 64-byte signature.
constexpr std::size_t ALG_BYTES = 2;
constexpr std::size_t KEY_ID_BYTES = 8;

struct PublicKey {
  std::array<std::uint8_t, KEY_ID_BYTES> key_id;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
  std::array<char, ALG_BYTES> algorithm;
  std::array<std::uint8_t, KEY_ID_BYTES> key_id;
  std::array<std::uint8_t, crypto_sign_BYTES> signature;
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature;
};

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Four base64 characters decode to at most three bytes; the extra three cover a final partial
  // group. Example: 12 characters give a 12-byte buffer for at most 9 bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // No characters are ignored, so whitespace or a line break inside the text makes decoding fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// Lines of a minisign file: LF or CRLF line ends, an empty last line allowed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A text ending in "\n" yields no empty last line, since the loop stops once nothing is left:
  // "a\r\nb\n" gives "a" and "b", while "a\n\n" gives "a" and "".
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The file's lines when it has exactly `count` of them (trailing blank lines aside).
std::optional<std::vector<std::string_view>> file_lines(const std::vector<std::uint8_t>& file, std::size_t count) {
  std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  auto lines = split_lines(text);
  while (lines.size() > count && lines.back().empty()) lines.pop_back();
  if (lines.size() != count) return std::nullopt;
  return lines;
}

std::optional<PublicKey> read_public_key(std::string_view base64) {
  auto file = decode_base64(base64);
  if (!file) return std::nullopt;
  auto lines = file_lines(*file, 2);
  // Every failure collapses into nullopt, which the caller reports as BadPublicKey without detail.
  if (!lines || !(*lines)[0].starts_with(UNTRUSTED_PREFIX)) return std::nullopt;
  auto bytes = decode_base64((*lines)[1]);
  PublicKey key;
  // The key line must decode to exactly 2 + 8 + 32 bytes.
  if (!bytes || bytes->size() != ALG_BYTES + key.key_id.size() + key.key.size()) return std::nullopt;
  // Only "Ed" is accepted for the key, whichever algorithm the signature uses.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  std::memcpy(key.key_id.data(), bytes->data() + ALG_BYTES, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + ALG_BYTES + key.key_id.size(), key.key.size());
  return key;
}

std::expected<Signature, UpdateError> read_signature(std::string_view base64) {
  auto bad = [](std::string detail) {
    return std::unexpected(UpdateError{UpdateErrorKind::BadSignature, std::move(detail)});
  };
  auto file = decode_base64(base64);
  if (!file) return bad("not base64");
  auto lines = file_lines(*file, 4);
  if (!lines) return bad("not four lines");
  if (!(*lines)[0].starts_with(UNTRUSTED_PREFIX)) return bad("no untrusted comment");
  if (!(*lines)[2].starts_with(TRUSTED_PREFIX)) return bad("no trusted comment");
  Signature sig;
  auto bytes = decode_base64((*lines)[1]);
  // The signature line must be exactly 2 + 8 + 64 bytes, and the global signature line below
  // exactly 64.
  if (!bytes || bytes->size() != ALG_BYTES + sig.key_id.size() + sig.signature.size())
    return bad("undecodable signature line");
  auto global = decode_base64((*lines)[3]);
  if (!global || global->size() != sig.global_signature.size()) return bad("undecodable global signature");
  std::memcpy(sig.algorithm.data(), bytes->data(), ALG_BYTES);
  std::memcpy(sig.key_id.data(), bytes->data() + ALG_BYTES, sig.key_id.size());
  std::memcpy(sig.signature.data(), bytes->data() + ALG_BYTES + sig.key_id.size(), sig.signature.size());
  // The trusted comment is the rest of the third line after its prefix, a trailing CR already
  // removed by split_lines.
  sig.trusted_comment = (*lines)[2].substr(TRUSTED_PREFIX.size());
  std::memcpy(sig.global_signature.data(), global->data(), global->size());
  return sig;
}

}  // namespace

std::expected<void, UpdateError> verify_update_signature(std::span<const std::uint8_t> data,
                                                         std::string_view public_key, std::string_view signature) {
  if (sodium_init() < 0) fatal("libsodium initialised", "sodium_init failed");
  auto key = read_public_key(public_key);
  if (!key) return std::unexpected(UpdateError{UpdateErrorKind::BadPublicKey, {}});
  auto sig = read_signature(signature);
  if (!sig) return std::unexpected(sig.error());

  bool prehashed;
  // The algorithm is taken from the signature, not from the key.
  if (sig->algorithm == std::array{'E', 'D'})
    prehashed = true;
  else if (sig->algorithm == std::array{'E', 'd'})
    prehashed = false;
  else
    return std::unexpected(UpdateError{UpdateErrorKind::UnexpectedAlgorithm, {}});
  // Comparing key ids before any cryptographic work reports a signature made with another key as
  // OtherKey.
  if (sig->key_id != key->key_id) return std::unexpected(UpdateError{UpdateErrorKind::OtherKey, {}});

  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash;
  std::span<const std::uint8_t> signed_bytes = data;
  if (prehashed) {
    // An unkeyed 64-byte BLAKE2b hash; in this mode the signature covers the hash and not the
    // data.
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    signed_bytes = hash;
  }
  if (crypto_sign_verify_detached(sig->signature.data(), signed_bytes.data(), signed_bytes.size(), key->key.data()) !=
      0)
    return std::unexpected(UpdateError{UpdateErrorKind::SignatureInvalid, {}});

  // The global message is the 64 signature bytes followed by the trusted comment, so a changed
  // comment fails here even when the data check passed.
  std::vector<std::uint8_t> global_message(sig->signature.begin(), sig->signature.end());
  global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global_message.data(), global_message.size(),
                                  key->key.data()) != 0)
    return std::unexpected(UpdateError{UpdateErrorKind::TrustedCommentInvalid, {}});
  return {};
}

}  // namespace mirelon_dalnik::update
