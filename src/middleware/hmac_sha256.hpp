#pragma once
// HMAC-SHA256 with a key prepared once: the hash states after the key's inner
// and outer blocks are kept, and each message starts from copies of them. No
// algorithm look-up, key schedule or context set-up per message, and no
// allocation. The MACs are those of a one-shot HMAC.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string_view>

namespace zk::middleware {

class HmacSha256 {
 public:
  static constexpr std::size_t kSize = 32;
  using Digest = std::array<unsigned char, kSize>;

  // Any key length, the empty key included. Only the keyed states are kept.
  explicit HmacSha256(std::string_view key);
  // Copies share the keyed states. Declared so that there is no move: a
  // signer moved from still signs.
  HmacSha256(const HmacSha256&) = default;
  HmacSha256& operator=(const HmacSha256&) = default;

  // The MAC of the concatenation of `parts`. Safe from any thread.
  Digest sign(std::initializer_list<std::string_view> parts) const;
  Digest sign(std::string_view data) const { return sign({data}); }

 private:
  struct KeyedStates;
  // Read-only once made: copies share it.
  std::shared_ptr<const KeyedStates> states_;
};

}  // namespace zk::middleware
