#pragma once
// A cookie whose name and attributes are fixed and whose value changes with
// every response, serialised once: http::serializeCookie writes it with a
// stand-in value, and each response only puts its value between the two
// halves. Values made of base64 characters need neither dropping of bytes
// nor quotes, so the header is the one serializeCookie writes for the whole
// cookie; any other value goes through serializeCookie itself.

#include <optional>
#include <string>
#include <string_view>

#include "http/codec/cookie.hpp"
#include "http/headers.hpp"

namespace zk::middleware {

class CookieTemplate {
 public:
  // `cookie.value` is not used.
  explicit CookieTemplate(http::Cookie cookie);

  // The Set-Cookie value of the cookie with `value`; absent when the name is
  // not a valid cookie name.
  std::optional<std::string> serialize(std::string_view value) const;
  // Adds the Set-Cookie header of the cookie with `value`; false (nothing
  // added) when the name is not valid.
  bool add(http::Headers& response_headers, std::string_view value) const;
  // The same for a value the caller made of base64 characters only (its own
  // base64Write or base64Encode output), which needs no look.
  bool addBase64(http::Headers& response_headers, std::string_view value) const;

 private:
  http::Cookie cookie_;
  // "name=" and everything after the value; absent when the cookie is
  // serialised whole each time.
  std::optional<std::string> head_;
  std::string tail_;
};

// Whether `value` holds only characters of the standard or URL-safe base64
// alphabets (padding included), which a cookie value carries unchanged.
bool isPlainCookieValue(std::string_view value);

}  // namespace zk::middleware
