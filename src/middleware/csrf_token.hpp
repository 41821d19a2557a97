#pragma once
// The CSRF token and its masked form. The token (32 random bytes) lives in
// the signed session cookie; pages get it masked with a fresh pad on every
// response, so the text they see changes each time (no BREACH-style length
// oracle) while every masked copy unmasks to the same token.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zk::middleware::csrf {

inline constexpr std::size_t kTokenSize = 32;

// The standard base64 form (88 characters) of `pad` followed by the byte-wise
// XOR of `pad` and `token`; both are kTokenSize bytes.
std::string maskToken(std::string_view token, std::string_view pad);

// The token inside a masked text: absent when the text is not padded
// standard base64 or does not decode to exactly 2 * kTokenSize bytes.
std::optional<std::string> unmaskToken(std::string_view masked);

}  // namespace zk::middleware::csrf
