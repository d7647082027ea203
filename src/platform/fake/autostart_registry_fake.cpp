/*
 * Keeps the registry as a map from key paths to value maps, in one guarded state shared by the
 * registry and every key it opens, so keys and the test controls see each other's changes.
 * open_key checks scripted refusals, then that the path exists, and returns a key bound to that
 * path and access. The key looks its path up again on each call. Writes check access first, then a
 * scripted write failure, then existence.
 */
#include "platform/fake/autostart_registry_fake.hpp"

namespace mirelon_dalnik::platform {
namespace {

// Holds the state by shared_ptr, so a key stays usable after the InMemoryRegistry that opened it
// is destroyed.
class InMemoryKey final : public RegistryKey {
 public:
  InMemoryKey(std::shared_ptr<Guarded<InMemoryRegistry::State>> state, std::string path, RegistryAccess access)
      : state_(std::move(state)), path_(std::move(path)), access_(access) {}

  // Reading needs no write access, so a key opened with either access can query; the stored value
  // comes back with its type as stored.
  std::expected<RegistryValue, RegistryError> query_value(std::string_view name) override {
    auto state = state_->lock_checked("in-memory registry");
    auto key = state->keys.find(path_);
    if (key == state->keys.end()) return std::unexpected(registry_not_found());
    auto value = key->second.find(name);
    if (value == key->second.end()) return std::unexpected(registry_not_found());
    return value->second;
  }

  std::expected<void, RegistryError> set_string_value(std::string_view name, std::string_view text) override {
    // The bytes of `text` are stored as they are, with no terminating NUL added.
    return set(name, RegistryValue{RegistryType::sz, {text.begin(), text.end()}});
  }

  std::expected<void, RegistryError> set_binary_value(std::string_view name,
                                                      std::span<const std::uint8_t> bytes) override {
    return set(name, RegistryValue{RegistryType::binary, {bytes.begin(), bytes.end()}});
  }

  std::expected<void, RegistryError> delete_value(std::string_view name) override {
    auto state = state_->lock_checked("in-memory registry");
    // Access is checked before existence, so a read-only key gets access denied even for a missing
    // value; failures scripted with fail_writes do not apply to deletions.
    if (access_ != RegistryAccess::write) return std::unexpected(registry_access_denied());
    auto key = state->keys.find(path_);
    if (key == state->keys.end()) return std::unexpected(registry_not_found());
    auto value = key->second.find(name);
    if (value == key->second.end()) return std::unexpected(registry_not_found());
    key->second.erase(value);
    return {};
  }

 private:
  // Checks run as access, then a failure scripted for this path, then existence; e.g. a read-only
  // key under a path with a scripted failure still gets access denied, not the scripted error.
  std::expected<void, RegistryError> set(std::string_view name, RegistryValue value) {
    auto state = state_->lock_checked("in-memory registry");
    if (access_ != RegistryAccess::write) return std::unexpected(registry_access_denied());
    if (auto failure = state->failed_writes.find(path_); failure != state->failed_writes.end())
      return std::unexpected(failure->second);
    auto key = state->keys.find(path_);
    if (key == state->keys.end()) return std::unexpected(registry_not_found());
    // Replaces both type and data of an existing value, so a string written over a binary value
    // leaves an sz value.
    key->second.insert_or_assign(std::string(name), std::move(value));
    return {};
  }

  std::shared_ptr<Guarded<InMemoryRegistry::State>> state_;
  std::string path_;
  RegistryAccess access_;
};

}  // namespace

RegistryError registry_not_found() { return {2, "The system cannot find the file specified."}; }
RegistryError registry_access_denied() { return {5, "Access is denied."}; }

InMemoryRegistry::InMemoryRegistry() : state_(std::make_shared<Guarded<State>>()) {}

std::expected<std::unique_ptr<RegistryKey>, RegistryError> InMemoryRegistry::open_key(std::string_view path,
                                                                                      RegistryAccess access) {
  auto state = state_->lock_checked("in-memory registry");
  // Refusals are keyed by path and access together, so refusing write opens still lets the path
  // open for reading; they are checked before existence, so they also apply to paths that do not
  // exist.
  if (auto refused = state->refused_opens.find({std::string(path), access}); refused != state->refused_opens.end())
    return std::unexpected(refused->second);
  if (!state->keys.contains(path)) return std::unexpected(registry_not_found());
  // The key gets state_ itself, so values written through it show in value() and in other keys on
  // the same path.
  return std::make_unique<InMemoryKey>(state_, std::string(path), access);
}

// operator[] adds an empty value map; on an existing key it changes nothing and its values stay.
void InMemoryRegistry::create_key(const std::string& path) { state_->lock_checked("in-memory registry")->keys[path]; }

void InMemoryRegistry::set_value(const std::string& path, const std::string& name, RegistryValue value) {
  // Paths compare as exact strings, so paths that differ only in letter case are separate keys.
  state_->lock_checked("in-memory registry")->keys[path].insert_or_assign(name, std::move(value));
}

// Bypasses access checks and scripted refusals, so tests can inspect what was stored.
std::optional<RegistryValue> InMemoryRegistry::value(const std::string& path, const std::string& name) {
  auto state = state_->lock_checked("in-memory registry");
  auto key = state->keys.find(path);
  if (key == state->keys.end()) return std::nullopt;
  auto value = key->second.find(name);
  if (value == key->second.end()) return std::nullopt;
  return value->second;
}

void InMemoryRegistry::refuse_open(const std::string& path, RegistryAccess access, RegistryError error) {
  state_->lock_checked("in-memory registry")->refused_opens.insert_or_assign({path, access}, std::move(error));
}

void InMemoryRegistry::fail_writes(const std::string& path, RegistryError error) {
  state_->lock_checked("in-memory registry")->failed_writes.insert_or_assign(path, std::move(error));
}

}  // namespace mirelon_dalnik::platform
