/*
 * Wraps OpenSSL's one-shot HMAC and memory comparison, and the random pool, behind string types.
 * HMAC failures are thrown, while a failing random source is returned as an error for the caller
 * to handle.
 */
#include "middleware/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <stdexcept>

#include "middleware/random_pool.hpp"

namespace zk::middleware {

std::string hmacSha256(std::string_view key, std::string_view data) {
  // HMAC takes the key length as an int, so a longer key would not survive the cast below.
  if (key.size() > INT_MAX) throw std::length_error("HMAC key too long");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty key is valid for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const void* key_bytes = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(mac), length);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
  // settled first.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> secureRandomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (count == 0) return out;
  if (auto error = fillSecureRandom({reinterpret_cast<unsigned char*>(out.data()), count})) return *error;
  return out;
}

}  // namespace zk::middleware
