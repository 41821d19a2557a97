#pragma once
// The CSRF layers of the chain, configured from the Config:
//
// - WrapDisableReferrerCheck (plaintext mode with CSRF on) marks each request
//   as arriving in plain HTTP on purpose, so the CSRF middleware expects the
//   origin scheme "http" and skips the Referer check;
// - CSRFWrapper runs the CSRF middleware, built once, with CSRFCookie
//   as its inner handler; a refused request ends there (403);
// - CSRFCookie hands the page the request's masked token in the readable
//   "csrf_token" cookie.
//
// Each passes requests whose path is on the browser-security exclusion list
// on untouched.

#include <string_view>

#include "config/config.hpp"
#include "http/codec/cookie.hpp"
#include "http/handler.hpp"

namespace zk::handlers {

inline constexpr std::string_view kCSRFTokenCookieName = "csrf_token";

// Each takes what it needs from `config` now.
http::Handler WrapDisableReferrerCheck(const config::Config& config, http::Handler next);
http::Handler CSRFWrapper(const config::Config& config, http::Handler next);
http::Handler CSRFCookie(const config::Config& config, http::Handler next);

// The "csrf_token" cookie carrying `masked_token`: CookiePath, CookieDomain,
// Max-Age as CSRFCookieMaxAge is configured (none for 0, 0 for a negative
// value), no Expires, Secure by the transport, readable by scripts,
// SameSite Strict.
http::Cookie csrfTokenCookie(const config::Config& config, std::string_view masked_token);

}  // namespace zk::handlers
