#include "platform/credentials.hpp"

namespace mirelon_dalnik::platform {

void secure_zero(void* data, std::size_t size) {
  // Volatile stores cannot be removed as dead writes before a free.
  auto* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

}  // namespace mirelon_dalnik::platform
