#pragma once
// The device token in the credential store: one generic record under CREDENTIAL_TARGET whose
// secret is the token as UTF-16 code units, little-endian, without a terminator. The token is
// never kept anywhere else; every user reads it at the moment it needs it.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credentials.hpp"

namespace mirelon_dalnik::app {

inline constexpr std::string_view CREDENTIAL_SERVICE = "mirelon-dalnik";
inline constexpr std::string_view CREDENTIAL_ACCOUNT = "token";
inline constexpr std::string_view CREDENTIAL_TARGET = "token.mirelon-dalnik";
inline constexpr std::string_view CREDENTIAL_COMMENT = "Mirelon Dalnik device token";
// The Credential Manager takes at most 2,560 bytes of secret.
inline constexpr std::size_t MAX_TOKEN_UNITS = 1280;

// The store behind every entry; main sets it once before any handler runs.
void set_credential_store(std::shared_ptr<platform::CredentialStore> store);

// What token_entry gives: the record's names and the store they are kept in. Making one does not
// touch the store; each operation below is one call into it.
struct CredentialEntry {
  std::string user_name;
  std::string target_name;
  std::string target_alias;
  std::string comment;
  std::shared_ptr<platform::CredentialStore> store;
};

// The entry for CREDENTIAL_SERVICE and CREDENTIAL_ACCOUNT; an error text when no store is set.
std::expected<CredentialEntry, std::string> token_entry();

// The stored text; an error when there is none, the store fails, or the secret is not UTF-16.
std::expected<std::string, std::string> credential_read(const CredentialEntry& entry);
// Stores `text` (UTF-8) as the entry's secret, replacing an earlier one. More than
// MAX_TOKEN_UNITS code units is refused before any call into the store.
std::expected<void, std::string> credential_write(const CredentialEntry& entry, std::string_view text);
// Removes the entry; an error also when there is none.
std::expected<void, std::string> credential_delete(const CredentialEntry& entry);

// The stored device token, or none on any failure. Reports nothing.
std::optional<std::string> load_token();
// Deletes the stored device token; every failure is ignored.
void clear_token();

}  // namespace mirelon_dalnik::app
