// SHA-256's own functions are marked deprecated since OpenSSL 3.0 in favour
// of the EVP interface, and still provided. Through EVP, a MAC over a message
// as short as a cookie costs about a third more than its hashing (the
// provider layer and its contexts), so the two keyed states are kept here and
// copied.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "middleware/hmac_sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

namespace zk::middleware {
namespace {

constexpr std::size_t kBlock = SHA256_CBLOCK;

void update(SHA256_CTX& ctx, const void* data, std::size_t size) {
  if (SHA256_Update(&ctx, data, size) != 1) throw std::runtime_error("HMAC-SHA256 failed");
}

// `ctx` after a block of the key XOR `pad_byte` (0x36 inner, 0x5c outer);
// false if hashing failed. The padded key is cleansed either way.
bool keyState(SHA256_CTX& ctx, const unsigned char (&key_block)[kBlock], unsigned char pad_byte) {
  unsigned char pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key_block[i] ^ pad_byte;
  const bool ok = SHA256_Init(&ctx) == 1 && SHA256_Update(&ctx, pad, kBlock) == 1;
  OPENSSL_cleanse(pad, sizeof(pad));
  return ok;
}

}  // namespace

struct HmacSha256::KeyedStates {
  SHA256_CTX inner;  // after the key XOR 0x36 block
  SHA256_CTX outer;  // after the key XOR 0x5c block
  ~KeyedStates() { OPENSSL_cleanse(this, sizeof(*this)); }
};

HmacSha256::HmacSha256(std::string_view key) {
  // A key longer than a block is replaced by its hash; a shorter one is
  // padded with zeros.
  unsigned char block[kBlock] = {};
  if (key.size() > kBlock) {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), reinterpret_cast<char*>(block));
  }
  auto states = std::make_shared<KeyedStates>();
  const bool ok = keyState(states->inner, block, 0x36) && keyState(states->outer, block, 0x5c);
  OPENSSL_cleanse(block, sizeof(block));
  if (!ok) throw std::runtime_error("HMAC-SHA256 failed");
  states_ = std::move(states);
}

HmacSha256::Digest HmacSha256::sign(std::initializer_list<std::string_view> parts) const {
  SHA256_CTX ctx = states_->inner;
  for (std::string_view part : parts) {
    if (!part.empty()) update(ctx, part.data(), part.size());
  }
  unsigned char inner_digest[kSize];
  if (SHA256_Final(inner_digest, &ctx) != 1) throw std::runtime_error("HMAC-SHA256 failed");
  ctx = states_->outer;
  update(ctx, inner_digest, kSize);
  Digest out;
  if (SHA256_Final(out.data(), &ctx) != 1) throw std::runtime_error("HMAC-SHA256 failed");
  OPENSSL_cleanse(&ctx, sizeof(ctx));
  OPENSSL_cleanse(inner_digest, sizeof(inner_digest));
  return out;
}

}  // namespace zk::middleware
