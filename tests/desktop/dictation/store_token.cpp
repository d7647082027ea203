// store_token TOKEN: stores TOKEN as the device token through the program's own credential layer
// (the Secret Service of the current session bus), then reads it back to be sure it is there.
#include <iostream>
#include <string>

#include "app/token.hpp"
#include "platform/linux/credentials_secret.hpp"

int main(int argc, char** argv) {
  using namespace mirelon_dalnik;
  if (argc != 2) {
    std::cerr << "usage: store_token TOKEN\n";
    return 2;
  }
  app::set_credential_store(platform::make_secret_service_store());
  auto entry = app::token_entry();
  if (!entry) {
    std::cerr << "store_token: " << entry.error() << "\n";
    return 1;
  }
  if (auto written = app::credential_write(*entry, argv[1]); !written) {
    std::cerr << "store_token: " << written.error() << "\n";
    return 1;
  }
  auto back = app::credential_read(*entry);
  if (!back || *back != argv[1]) {
    std::cerr << "store_token: the token did not read back: " << (back ? "other text" : back.error()) << "\n";
    return 1;
  }
  return 0;
}
