#include "middleware/hmac_sha256.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <stdexcept>

namespace zk::middleware {
namespace {

std::atomic<std::uint64_t> next_id{1};

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* const mac = [] {
    EVP_MAC* fetched = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (fetched == nullptr) throw std::runtime_error("HMAC is not available");
    return fetched;
  }();
  return mac;
}

EVP_MAC_CTX* keyedContext(std::string_view key) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmacAlgorithm());
  if (ctx == nullptr) throw std::runtime_error("HMAC-SHA256: no context");
  char digest[] = OSSL_DIGEST_NAME_SHA2_256;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is valid for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const auto* key_bytes = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx, key_bytes, key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    throw std::runtime_error("HMAC-SHA256: the key was refused");
  }
  return ctx;
}

// The keyed contexts of one thread, a few keys at a time: a process has one
// or two keys in use, so the oldest entry is replaced when a new key comes.
class ContextCache {
 public:
  ContextCache() = default;
  ~ContextCache() {
    for (auto& entry : entries_) EVP_MAC_CTX_free(entry.ctx);
  }
  ContextCache(const ContextCache&) = delete;
  ContextCache& operator=(const ContextCache&) = delete;

  EVP_MAC_CTX* get(std::uint64_t id, std::string_view key) {
    for (auto& entry : entries_) {
      if (entry.id == id && entry.ctx != nullptr) return entry.ctx;
    }
    Entry& slot = entries_[victim_];
    victim_ = (victim_ + 1) % kEntries;
    EVP_MAC_CTX_free(slot.ctx);
    slot = Entry{};
    slot.ctx = keyedContext(key);
    slot.id = id;
    return slot.ctx;
  }

 private:
  static constexpr std::size_t kEntries = 4;
  struct Entry {
    std::uint64_t id = 0;
    EVP_MAC_CTX* ctx = nullptr;
  };
  Entry entries_[kEntries];
  std::size_t victim_ = 0;
};

}  // namespace

HmacSha256::HmacSha256(std::string_view key) : key_(key), id_(next_id.fetch_add(1, std::memory_order_relaxed)) {}

HmacSha256::~HmacSha256() { OPENSSL_cleanse(key_.data(), key_.size()); }

HmacSha256::HmacSha256(const HmacSha256& other) = default;

HmacSha256& HmacSha256::operator=(const HmacSha256& other) {
  if (this != &other) {
    OPENSSL_cleanse(key_.data(), key_.size());
    key_ = other.key_;
    id_ = other.id_;
  }
  return *this;
}

HmacSha256::Digest HmacSha256::sign(std::initializer_list<std::string_view> parts) const {
  thread_local ContextCache cache;
  EVP_MAC_CTX* ctx = cache.get(id_, key_);
  // A null key restarts the context with the key it already holds.
  if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) throw std::runtime_error("HMAC-SHA256 failed");
  for (std::string_view part : parts) {
    if (!part.empty() &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(part.data()), part.size()) != 1) {
      throw std::runtime_error("HMAC-SHA256 failed");
    }
  }
  Digest out;
  std::size_t length = 0;
  if (EVP_MAC_final(ctx, out.data(), &length, out.size()) != 1 || length != out.size()) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

}  // namespace zk::middleware
