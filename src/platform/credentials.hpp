#pragma once
// The credential store: one record per target name, holding a secret of raw bytes (the Windows
// Credential Manager, the Secret Service on Linux). Every call is one round trip to the store;
// a store that does not answer within CREDENTIAL_STORE_TIMEOUT counts as unreachable, so that a
// locked keyring waiting on an unlock prompt never holds up the caller.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace mirelon_dalnik::platform {

inline constexpr std::chrono::seconds CREDENTIAL_STORE_TIMEOUT{5};

// Overwrites memory with zeros in a way the compiler may not drop.
void secure_zero(void* data, std::size_t size);

// Memory for secrets: zeroed before it goes back to the heap, so that every copy (also the old
// buffer of a growing vector) is wiped.
template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  friend bool operator==(ZeroingAllocator, ZeroingAllocator) { return true; }
};

using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// How long a record lives (the Credential Manager's CRED_PERSIST_* values).
enum class CredentialPersist { session = 1, local_machine = 2, enterprise = 3 };

// A generic credential record with no attributes and no flags.
struct CredentialRecord {
  std::string target_name;
  std::string user_name;
  std::string target_alias;
  std::string comment;
  CredentialPersist persist = CredentialPersist::enterprise;
  SecretBytes secret;
};

enum class CredentialFailureKind {
  not_found,    // no record under that target name
  unreachable,  // no store, or no answer within CREDENTIAL_STORE_TIMEOUT
  failed,       // the store answered with an error
};

struct CredentialFailure {
  CredentialFailureKind kind;
  std::string text;  // describes the failure; never holds the secret
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret bytes of the record under `target_name`, unchanged, whatever its user name.
  virtual std::expected<SecretBytes, CredentialFailure> read(std::string_view target_name) = 0;
  // Creates the record or replaces the one under the same target name; afterwards it is the
  // only record under that name. On a failure an earlier record stays as it was.
  virtual std::expected<void, CredentialFailure> write(const CredentialRecord& record) = 0;
  // Removes the record under `target_name`; not_found when there is none.
  virtual std::expected<void, CredentialFailure> remove(std::string_view target_name) = 0;
};

}  // namespace mirelon_dalnik::platform
