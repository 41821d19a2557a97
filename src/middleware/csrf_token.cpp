/*
 * XORs a token with a pad stored in front of the result and undoes it by XORing the two halves
 * again, so unmasking needs no state beyond the text itself.
 */
#include "middleware/csrf_token.hpp"

#include <stdexcept>

#include "middleware/base64.hpp"

namespace zk::middleware::csrf {

std::string maskToken(std::string_view token, std::string_view pad) {
  if (token.size() != kTokenSize || pad.size() != kTokenSize) {
    throw std::invalid_argument("maskToken: token and pad must be 32 bytes");
  }
  char bytes[2 * kTokenSize];
  for (std::size_t i = 0; i < kTokenSize; ++i) {
    bytes[i] = pad[i];
    // Pad byte 0x0F and token byte 0x35 store 0x3A; 0x0F ^ 0x3A gives 0x35 back.
    bytes[kTokenSize + i] = static_cast<char>(pad[i] ^ token[i]);
  }
  return base64Encode(std::string_view(bytes, sizeof bytes));
}

std::optional<std::string> unmaskToken(std::string_view masked) {
  auto bytes = base64Decode(masked);
  if (!bytes || bytes->size() != 2 * kTokenSize) return std::nullopt;
  std::string token(kTokenSize, '\0');
  for (std::size_t i = 0; i < kTokenSize; ++i) token[i] = static_cast<char>((*bytes)[i] ^ (*bytes)[kTokenSize + i]);
  return token;
}

}  // namespace zk::middleware::csrf
