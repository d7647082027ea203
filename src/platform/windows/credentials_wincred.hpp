#pragma once
// The credential store on the Windows Credential Manager: generic credentials, found by target
// name and type alone.
#include <cstddef>
#include <memory>

#include "platform/credentials.hpp"

namespace mirelon_dalnik::platform {

// The documented ceiling of a credential's secret. Wine enforces none and the mingw header's
// CRED_MAX_CREDENTIAL_BLOB_SIZE says 512, so the store checks this one itself.
inline constexpr std::size_t CREDENTIAL_BLOB_MAX_BYTES = 2560;

std::shared_ptr<CredentialStore> make_wincred_store();

}  // namespace mirelon_dalnik::platform
