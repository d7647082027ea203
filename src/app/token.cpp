/*
 * Keeps the device token in the platform credential store as UTF-16LE bytes, held in zeroing
 * buffers. Process-wide atomics cache whether a token is known to be stored, and count token
 * changes. set_credential_store installs the store and resets the cached presence to unknown.
 * token_entry names the entry, credential_write and credential_read convert between UTF-8 and
 * UTF-16, and read_token and remove_token turn store failures into KEYRING_NO_ANSWER.
 * token_presence answers from the cache and asks the store again in the background whenever the
 * cache does not say stored.
 */
#include "app/token.hpp"

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/guarded.hpp"
#include "base/utf8.hpp"
#include "runtime/runtime.hpp"

namespace mirelon_dalnik::app {
namespace {

using platform::SecretBytes;
using SecretUnits = std::vector<char16_t, platform::ZeroingAllocator<char16_t>>;

// A function-local static, so the slot is built on first use.
Guarded<std::shared_ptr<platform::CredentialStore>>& store_slot() {
  static Guarded<std::shared_ptr<platform::CredentialStore>> slot;
  return slot;
}

std::atomic<TokenPresence>& presence_cell() {
  // The presence stays unknown until a store call reports what it found.
  static std::atomic<TokenPresence> cell{TokenPresence::unknown};
  return cell;
}

void learn(TokenPresence presence) { presence_cell().store(presence); }

std::atomic<bool>& refreshing() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Strict UTF-8 to UTF-16 code units; nothing on a malformed sequence.
std::optional<SecretUnits> utf16_from_utf8(std::string_view text) {
  SecretUnits units;
  // Note that decode_utf8's callback runs once per code point.
  units.reserve(text.size());  // never more units than bytes: no reallocation leaves a copy behind
  bool valid = decode_utf8(text, [&units](char32_t point) {
    if (point < 0x10000) {
      units.push_back(static_cast<char16_t>(point));
    } else {
      // Code points from 0x10000 up become a surrogate pair. For U+1F600, 0xF600 gives high
      // 0xD800+0x3D=0xD83D and low 0xDC00+0x200=0xDE00.
      point -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    }
  });
  if (!valid) return std::nullopt;
  return units;
}

// Strict UTF-16LE bytes to UTF-8: an odd length or an unpaired surrogate is an error.
std::expected<std::string, std::string> utf8_from_utf16le(const SecretBytes& bytes) {
  // Each UTF-16 unit takes two bytes.
  if (bytes.size() % 2 != 0) return std::unexpected("the stored secret has an odd number of bytes");
  // Little-endian: bytes {0x41, 0x00} give the unit 0x0041.
  auto unit_at = [&](std::size_t i) -> std::uint32_t { return bytes[2 * i] | (bytes[2 * i + 1] << 8); };
  std::size_t count = bytes.size() / 2;
  // Two passes: validate and measure, then write into a string of its final size, so that the
  // text is never copied by a reallocation.
  auto walk = [&](auto&& emit) -> bool {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t unit = unit_at(i);
      std::uint32_t point = unit;
      if (is_high_surrogate(unit)) {
        // A high surrogate needs a low one right after it; one in the last position is rejected.
        if (i + 1 >= count || !is_low_surrogate(unit_at(i + 1))) return false;
        // For example, 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        // The ++i consumes the low unit.
        point = 0x10000 + ((unit - 0xD800) << 10) + (unit_at(++i) - 0xDC00);
      } else if (is_low_surrogate(unit)) {
        return false;
      }
      emit(point);
    }
    return true;
  };
  std::size_t length = 0;
  // The UTF-8 length per code point: U+0041 counts 1 byte, U+00E9 counts 2, U+20AC counts 3 and
  // U+1F600 counts 4.
  if (!walk([&](std::uint32_t point) { length += point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4; })) {
    return std::unexpected("the stored secret is not valid UTF-16");
  }
  std::string text;
  text.reserve(length);
  walk([&](std::uint32_t point) {
    if (point < 0x80) {
      text.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (point >> 6)));
      text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
      text.push_back(static_cast<char>(0xE0 | (point >> 12)));
      text.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
      text.push_back(static_cast<char>(0xF0 | (point >> 18)));
      text.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
  });
  return text;
}

}  // namespace

void set_credential_store(std::shared_ptr<platform::CredentialStore> store) {
  *store_slot().lock_checked("credential store") = std::move(store);
  // The cached presence described the previous store, so it is reset.
  learn(TokenPresence::unknown);
}

std::expected<CredentialEntry, std::string> token_entry() {
  // The shared pointer is copied out under the lock, so the entry keeps its store alive even if
  // the slot is replaced later.
  auto store = *store_slot().lock_checked("credential store");
  if (!store) return std::unexpected("no credential store is available");
  return CredentialEntry{
      .user_name = std::string(CREDENTIAL_ACCOUNT),
      .target_name = std::string(CREDENTIAL_ACCOUNT) + "." + std::string(CREDENTIAL_SERVICE),
      .target_alias = "",
      .comment = std::string(CREDENTIAL_COMMENT),
      .store = std::move(store),
  };
}

std::expected<std::string, std::string> credential_read(const CredentialEntry& entry) {
  auto secret = entry.store->read(entry.target_name);
  if (!secret) return std::unexpected(secret.error().text);
  return utf8_from_utf16le(*secret);
}

std::expected<void, std::string> credential_write(const CredentialEntry& entry, std::string_view text) {
  auto units = utf16_from_utf8(text);
  if (!units) return std::unexpected("the token is not valid UTF-8");
  // The limit counts UTF-16 units, not UTF-8 bytes: a four-byte emoji counts as two units.
  if (units->size() > MAX_TOKEN_UNITS) {
    return std::unexpected("the token is longer than " + std::to_string(MAX_TOKEN_UNITS) + " UTF-16 code units");
  }
  platform::CredentialRecord record{
      .target_name = entry.target_name,
      .user_name = entry.user_name,
      .target_alias = entry.target_alias,
      .comment = entry.comment,
      .persist = platform::CredentialPersist::enterprise,
      .secret = SecretBytes(units->size() * 2),
  };
  // Each unit is written low byte first, matching unit_at in utf8_from_utf16le.
  for (std::size_t i = 0; i < units->size(); ++i) {
    record.secret[2 * i] = static_cast<std::uint8_t>((*units)[i] & 0xFF);
    record.secret[2 * i + 1] = static_cast<std::uint8_t>((*units)[i] >> 8);
  }
  // The generation is bumped before the store is called, so a write that then fails still counts
  // as a change.
  note_token_change();
  auto written = entry.store->write(record);
  if (!written) return std::unexpected(written.error().text);
  // Presence becomes stored only once the store has accepted the record.
  learn(TokenPresence::stored);
  return {};
}

std::expected<void, std::string> credential_delete(const CredentialEntry& entry) {
  note_token_change();
  auto removed = entry.store->remove(entry.target_name);
  if (!removed) {
    // not_found still proves there is no token, so presence becomes absent even though the error
    // is returned.
    if (removed.error().kind == platform::CredentialFailureKind::not_found) learn(TokenPresence::absent);
    return std::unexpected(removed.error().text);
  }
  learn(TokenPresence::absent);
  return {};
}

TokenPresence token_presence() {
  TokenPresence known = presence_cell().load();
  // "None" is only the store's last word: a token stored or unlocked since then by someone else
  // is seen by the next call.
  if (known != TokenPresence::stored) refresh_token_presence();
  // The value returned was loaded before the refresh; the refresh changes only what later calls
  // see.
  return known;
}

namespace {
// Incremented once for each write or delete that is attempted.
std::atomic<std::uint64_t> token_changes{0};
}

std::uint64_t token_generation() { return token_changes.load(); }
void note_token_change() { token_changes.fetch_add(1); }

void refresh_token_presence() {
  // One question at a time: a store that does not answer is not asked again and again.
  if (refreshing().exchange(true)) return;
  try {
    runtime::post_blocking([] {
      // read_token records the presence as a side effect; any token it returns is zeroed right
      // away.
      if (auto token = read_token(); token && *token) platform::secure_zero((*token)->data(), (*token)->size());
      // The flag is cleared only when the job ends, so at most one refresh is queued at a time.
      refreshing().store(false);
    });
  } catch (const std::exception&) {
    // No pool thread: the presence stays as it is and the next call asks again.
    refreshing().store(false);
  }
}

std::expected<std::optional<std::string>, std::string> read_token() {
  auto entry = token_entry();
  // Having no store is reported the same way as a store that does not answer.
  if (!entry) return std::unexpected(std::string(KEYRING_NO_ANSWER));
  auto secret = entry->store->read(entry->target_name);
  if (!secret) {
    // Only not_found means absence; other failures leave the cached presence unchanged.
    if (secret.error().kind != platform::CredentialFailureKind::not_found)
      return std::unexpected(std::string(KEYRING_NO_ANSWER));
    learn(TokenPresence::absent);
    return std::nullopt;
  }
  // A secret that is not UTF-16 (another program's entry) is no token.
  auto token = utf8_from_utf16le(*secret);
  // A secret that cannot be decoded is treated as absence.
  learn(token ? TokenPresence::stored : TokenPresence::absent);
  if (!token) return std::nullopt;
  return std::move(*token);
}

std::expected<void, std::string> remove_token() {
  auto entry = token_entry();
  if (!entry) return std::unexpected(std::string(KEYRING_NO_ANSWER));
  auto removed = entry->store->remove(entry->target_name);
  // Removing a token that is not there counts as success.
  if (!removed && removed.error().kind != platform::CredentialFailureKind::not_found)
    return std::unexpected(std::string(KEYRING_NO_ANSWER));
  learn(TokenPresence::absent);
  return {};
}

// Both a store failure and absence become an empty result.
std::optional<std::string> load_token() { return read_token().value_or(std::nullopt); }

void clear_token() { (void)remove_token(); }

}  // namespace mirelon_dalnik::app
