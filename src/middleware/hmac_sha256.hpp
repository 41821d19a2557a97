#pragma once
// HMAC-SHA256 with a key prepared once. OpenSSL's HMAC is looked up once per
// process, and each thread keeps a context already keyed for this key, which
// is only reset between messages: no algorithm look-up, key schedule or
// context set-up per message. The MACs are those of a one-shot HMAC.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zk::middleware {

class HmacSha256 {
 public:
  static constexpr std::size_t kSize = 32;
  using Digest = std::array<unsigned char, kSize>;

  // Any key length, the empty key included. The key is copied.
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(const HmacSha256& other);
  HmacSha256& operator=(const HmacSha256& other);

  // The MAC of the concatenation of `parts`.
  Digest sign(std::initializer_list<std::string_view> parts) const;
  Digest sign(std::string_view data) const { return sign({data}); }

 private:
  std::string key_;
  // Names this key in the threads' context caches; copies share it, another
  // key never gets it.
  std::uint64_t id_;
};

}  // namespace zk::middleware
