#pragma once
// The few cryptographic primitives the middlewares need, from OpenSSL.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zk::middleware {

inline constexpr std::size_t kSha256Size = 32;

// HMAC-SHA256 of `data` keyed with `key` (any length, the empty key included):
// 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);

// Equal length and equal bytes; the time taken depends only on the length,
// never on where the bytes differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// `count` bytes from the secure random source (see fillSecureRandom).
Result<std::string> secureRandomBytes(std::size_t count);

// Where a middleware draws its random bytes; tests give one that fails.
using RandomSource = std::function<Result<std::string>(std::size_t count)>;

}  // namespace zk::middleware
