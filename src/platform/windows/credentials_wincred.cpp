#include "platform/windows/credentials_wincred.hpp"

#include <windows.h>
#include <wincred.h>

#include "platform/windows/win32_text.hpp"

namespace mirelon_dalnik::platform {
namespace {

using windows::system_error_text;
using windows::to_wide;

constexpr std::string_view TEXT_PREFIX = "credential store: ";

CredentialFailure failure_from(DWORD code) {
  auto kind = code == ERROR_NOT_FOUND ? CredentialFailureKind::not_found
              // No credential set for this logon session: there is no store to talk to.
              : code == ERROR_NO_SUCH_LOGON_SESSION ? CredentialFailureKind::unreachable
                                                    : CredentialFailureKind::failed;
  return {kind, std::string(TEXT_PREFIX) + system_error_text(code)};
}

CredentialFailure bad_name(std::string_view field) {
  return {CredentialFailureKind::failed, std::string(TEXT_PREFIX) + "the " + std::string(field) + " is not UTF-8"};
}

struct CredentialDeleter {
  void operator()(CREDENTIALW* credential) const { CredFree(credential); }
};

class WinCredStore final : public CredentialStore {
 public:
  std::expected<SecretBytes, CredentialFailure> read(std::string_view target_name) override {
    auto target = to_wide(target_name);
    if (!target) return std::unexpected(bad_name("target name"));
    CREDENTIALW* found = nullptr;
    if (!CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &found)) return std::unexpected(failure_from(GetLastError()));
    std::unique_ptr<CREDENTIALW, CredentialDeleter> owned(found);
    SecretBytes secret(found->CredentialBlob, found->CredentialBlob + found->CredentialBlobSize);
    // The system's copy is ours until CredFree; wipe it first.
    if (found->CredentialBlob) secure_zero(found->CredentialBlob, found->CredentialBlobSize);
    return secret;
  }

  std::expected<void, CredentialFailure> write(const CredentialRecord& record) override {
    if (record.secret.size() > CREDENTIAL_BLOB_MAX_BYTES)
      return std::unexpected(
          CredentialFailure{CredentialFailureKind::failed, std::string(TEXT_PREFIX) + "the secret is longer than " +
                                                               std::to_string(CREDENTIAL_BLOB_MAX_BYTES) + " bytes"});
    auto target = to_wide(record.target_name);
    if (!target) return std::unexpected(bad_name("target name"));
    auto user = to_wide(record.user_name);
    if (!user) return std::unexpected(bad_name("user name"));
    auto alias = to_wide(record.target_alias);
    if (!alias) return std::unexpected(bad_name("target alias"));
    auto comment = to_wide(record.comment);
    if (!comment) return std::unexpected(bad_name("comment"));

    // The blob points at the caller's bytes, so there is no copy of the secret to wipe.
    CREDENTIALW credential{};
    credential.Flags = 0;
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target->data();
    credential.Comment = comment->data();
    credential.CredentialBlobSize = static_cast<DWORD>(record.secret.size());
    credential.CredentialBlob = const_cast<LPBYTE>(record.secret.data());
    credential.Persist = static_cast<DWORD>(record.persist);
    credential.AttributeCount = 0;
    credential.Attributes = nullptr;
    credential.TargetAlias = alias->data();
    credential.UserName = user->data();
    if (!CredWriteW(&credential, 0)) return std::unexpected(failure_from(GetLastError()));
    return {};
  }

  std::expected<void, CredentialFailure> remove(std::string_view target_name) override {
    auto target = to_wide(target_name);
    if (!target) return std::unexpected(bad_name("target name"));
    if (!CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) return std::unexpected(failure_from(GetLastError()));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_wincred_store() { return std::make_shared<WinCredStore>(); }

}  // namespace mirelon_dalnik::platform
