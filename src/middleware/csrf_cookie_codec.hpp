#pragma once
// The signed value of the CSRF session cookie. The value is the URL-safe
// base64 form of
//
//   <unix seconds> "|" <payload> "|" <32 MAC bytes>
//
// where the payload is the URL-safe base64 form of the token serialised as a
// JSON string of its standard base64 form plus a line feed, and the MAC is
// HMAC-SHA256 over <cookie name> "|" <unix seconds> "|" <payload>: the name is
// signed but not stored, so a value cannot be moved to another cookie. The
// value is signed, not encrypted: the token is readable inside it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "middleware/hmac_sha256.hpp"

namespace zk::middleware::csrf {

// Longer values are refused on both ends (browsers keep about 4 KiB per cookie).
inline constexpr std::size_t kMaxCookieValueLength = 4096;

class CookieCodec {
 public:
  // `max_age` in seconds (not negative); 0 checks no age. The name must
  // outlive the codec; the key is copied and prepared once.
  CookieCodec(std::string_view cookie_name, std::string_view key, std::int64_t max_age)
      : name_(cookie_name), mac_(key), max_age_(max_age) {}

  // The cookie value for `token` signed at `now` (Unix seconds).
  Result<std::string> encode(std::string_view token, std::int64_t now) const;

  // The token in `value`, absent when the value is too long, not base64, not
  // signed with this key for this name, has no valid timestamp, is older
  // than the maximum age at `now`, or holds no valid payload. A value exactly
  // as old as the maximum age still passes; one from the future is accepted.
  std::optional<std::string> decode(std::string_view value, std::int64_t now) const;

 private:
  HmacSha256::Digest mac(std::string_view signed_part) const;

  std::string_view name_;
  HmacSha256 mac_;
  std::int64_t max_age_;
};

}  // namespace zk::middleware::csrf
