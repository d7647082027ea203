#pragma once
// The credential store on the Secret Service (gnome-keyring, KWallet...) through libsecret.
#include <memory>

#include "platform/credentials.hpp"

namespace mirelon_dalnik::platform {

std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace mirelon_dalnik::platform
