#pragma once
// The device token in the credential store: one generic record under CREDENTIAL_TARGET whose
// secret is the token as UTF-16 code units, little-endian, without a terminator. The token is
// never kept anywhere else; every user reads it at the moment it needs it.
#include <cstddef>
#include <cstdint>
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

// What is shown when the keyring does not answer (or answers with an error): the computer stays
// linked, only the service's refusal signs it out.
inline constexpr std::string_view KEYRING_NO_ANSWER = "The keyring did not answer, so nothing was changed. Try again.";

// What the store said last about the token, kept so that the UI thread never has to ask it: a
// read, a write or a delete that the store answered sets it; a store that did not answer (not
// reachable, locked, its unlock prompt dismissed, no answer in time) leaves it as it was.
enum class TokenPresence { unknown, stored, absent };
// The last answer, at once. Anything but `stored` is not final: the store is asked again off the
// calling thread, so that a token stored or unlocked meanwhile by another program is seen by a
// later call.
TokenPresence token_presence();
// Asks the store on the blocking pool and returns at once; its answer sets token_presence. A
// question still waiting for the store is not asked twice.
void refresh_token_presence();

// Counts the program's own changes of the stored token (a write or a delete, attempted): a token
// read earlier is still the stored one while the count is unchanged.
std::uint64_t token_generation();
void note_token_change();

// The stored device token; none when there is no entry or its secret is not UTF-16; the error
// KEYRING_NO_ANSWER when the store did not answer or failed. May take seconds: never on the UI
// thread or a worker.
std::expected<std::optional<std::string>, std::string> read_token();
// Deletes the stored device token; done also when there was none; KEYRING_NO_ANSWER when the
// store did not answer or failed.
std::expected<void, std::string> remove_token();

// The stored device token, or none on any failure. Reports nothing.
std::optional<std::string> load_token();
// Deletes the stored device token; every failure is ignored.
void clear_token();

}  // namespace mirelon_dalnik::app
