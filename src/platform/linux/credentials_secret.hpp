#pragma once
// The credential store on the Secret Service (gnome-keyring, KWallet...) through libsecret.
#include <chrono>
#include <memory>

#include "platform/credentials.hpp"

namespace mirelon_dalnik::platform {

// Each call that gets no answer within `timeout` counts as unreachable.
std::shared_ptr<CredentialStore> make_secret_service_store(
    std::chrono::milliseconds timeout = CREDENTIAL_STORE_TIMEOUT);

}  // namespace mirelon_dalnik::platform
