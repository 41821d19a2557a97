#pragma once
// Cookies (RFC 6265): the Set-Cookie value the server writes, and the
// name/value pairs of a request's Cookie headers. Every cookie the server
// sets goes through serializeCookie, so no caller can inject attributes or
// header lines through a name, value, path or domain.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.hpp"

namespace zk::http {

enum class SameSite {
  Default,  // no SameSite attribute
  Lax,
  Strict,
  None,
};

struct Cookie {
  std::string name;
  std::string value;
  std::string path;    // no Path attribute when empty
  std::string domain;  // no Domain attribute when empty (or invalid)
  // Unix seconds, written as an IMF-fixdate in GMT; no Expires attribute when
  // absent or outside the years 1601 to 9999.
  std::optional<std::int64_t> expires;
  // Seconds; written as "Max-Age=" and the value (a negative value as 0, which
  // tells the browser to drop the cookie now); no Max-Age attribute when absent.
  std::optional<std::int64_t> max_age;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::Default;
};

// A cookie name is an RFC 7230 token: one or more visible ASCII characters
// other than the separators ()<>@,;:\"/[]?={}.
bool isValidCookieName(std::string_view name);

// The Set-Cookie header value: name=value, then Path, Domain, Expires,
// Max-Age, HttpOnly, Secure, SameSite. Absent when the name is not valid (such
// a cookie is not written at all).
// Value: bytes outside 0x20-0x7E and the characters " ; \ are dropped; a value
// containing a space or a comma is enclosed in double quotes.
// Path: control bytes, bytes above 0x7E and ";" are dropped.
// Domain: one leading "." is dropped; a domain that is neither a host name
// nor an IPv4 address is left out (the cookie becomes host-only).
std::optional<std::string> serializeCookie(const Cookie& cookie);

// Adds a Set-Cookie header for `cookie`; false (nothing added) when its name
// is not valid.
bool addCookie(Headers& response_headers, const Cookie& cookie);

struct RequestCookie {
  std::string name;
  std::string value;  // surrounding double quotes removed
};

// The cookies of one Cookie header value ("a=1; b=2"), in order. Pairs with
// an invalid name, without "=", or with bytes not allowed in a value are
// skipped.
std::vector<RequestCookie> parseCookieHeader(std::string_view header_value);

// The cookies of all Cookie headers of a request, in order.
std::vector<RequestCookie> requestCookies(const Headers& request_headers);

// The value of the first cookie of that name in the request's Cookie headers.
std::optional<std::string> findCookie(const Headers& request_headers, std::string_view name);

}  // namespace zk::http
