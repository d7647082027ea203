#pragma once
// In-memory credential store for tests: records by target name, calls counted, failures on demand.
#include <map>
#include <optional>

#include "base/guarded.hpp"
#include "platform/credentials.hpp"

namespace mirelon_dalnik::platform {

class FakeCredentialStore : public CredentialStore {
 public:
  std::expected<SecretBytes, CredentialFailure> read(std::string_view target_name) override;
  std::expected<void, CredentialFailure> write(const CredentialRecord& record) override;
  std::expected<void, CredentialFailure> remove(std::string_view target_name) override;

  // Every later call fails with `failure`, until called again with std::nullopt.
  void fail_with(std::optional<CredentialFailure> failure);
  // The record under `target_name` as the store holds it.
  std::optional<CredentialRecord> record(std::string_view target_name);
  std::size_t record_count();
  // Calls that reached the store (read, write and remove, failed ones included).
  std::size_t calls();

 private:
  struct State {
    std::map<std::string, CredentialRecord, std::less<>> records;
    std::optional<CredentialFailure> failure;
    std::size_t calls = 0;
  };
  Guarded<State> state_;
};

}  // namespace mirelon_dalnik::platform
