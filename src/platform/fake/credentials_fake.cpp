/*
 * Keeps credential records in a guarded map keyed by target name. Read, write and remove each
 * count one call, then return the scripted failure if one is set, before looking at the records.
 * record and record_count read the map without counting, so inspecting state does not change
 * calls().
 */
#include "platform/fake/credentials_fake.hpp"

namespace mirelon_dalnik::platform {
namespace {

// The missing-record failure for read and remove; write never produces it.
CredentialFailure not_found() { return {CredentialFailureKind::not_found, "no such credential"}; }

}  // namespace

std::expected<SecretBytes, CredentialFailure> FakeCredentialStore::read(std::string_view target_name) {
  auto state = state_.lock_checked("fake credential store");
  ++state->calls;
  if (state->failure) return std::unexpected(*state->failure);
  auto found = state->records.find(target_name);
  if (found == state->records.end()) return std::unexpected(not_found());
  // Only the secret is returned; the rest of the stored record is reachable through record().
  return found->second.secret;
}

std::expected<void, CredentialFailure> FakeCredentialStore::write(const CredentialRecord& record) {
  auto state = state_.lock_checked("fake credential store");
  ++state->calls;
  if (state->failure) return std::unexpected(*state->failure);
  // A write under an existing target name replaces the whole record, so record_count stays the
  // same.
  state->records.insert_or_assign(record.target_name, record);
  return {};
}

std::expected<void, CredentialFailure> FakeCredentialStore::remove(std::string_view target_name) {
  auto state = state_.lock_checked("fake credential store");
  ++state->calls;
  if (state->failure) return std::unexpected(*state->failure);
  auto found = state->records.find(target_name);
  if (found == state->records.end()) return std::unexpected(not_found());
  state->records.erase(found);
  return {};
}

void FakeCredentialStore::fail_with(std::optional<CredentialFailure> failure) {
  state_.lock_checked("fake credential store")->failure = std::move(failure);
}

std::optional<CredentialRecord> FakeCredentialStore::record(std::string_view target_name) {
  auto state = state_.lock_checked("fake credential store");
  auto found = state->records.find(target_name);
  if (found == state->records.end()) return std::nullopt;
  return found->second;
}

std::size_t FakeCredentialStore::record_count() { return state_.lock_checked("fake credential store")->records.size(); }

std::size_t FakeCredentialStore::calls() { return state_.lock_checked("fake credential store")->calls; }

}  // namespace mirelon_dalnik::platform
