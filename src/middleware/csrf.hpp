#pragma once
// The CSRF middleware (double-submit cookie, stateless on the server).
//
// The token (32 random bytes) lives in a signed, HttpOnly session cookie.
// Every request that passes gets a freshly masked copy of it in its
// attributes, for an inner handler to hand to the page (e.g. in a readable
// cookie). A request with a method other than GET, HEAD, OPTIONS or TRACE
// must come from this server's origin or a trusted host (Origin, or else
// Referer) and bring a masked copy back, in a request header or in a form
// field, that unmasks to the token of its session cookie. A refused request
// is answered by the failure handler and never reaches the inner handler.
//
// The middleware knows nothing of the application: everything comes in
// through Options. Build it once and serve every request with it: it
// prepares its HMAC key and its cookie's fixed text when built.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/codec/cookie.hpp"
#include "http/handler.hpp"
#include "middleware/crypto.hpp"
#include "middleware/csrf_cookie_codec.hpp"

namespace zk::middleware::csrf {

// The fixed name of the session cookie that carries the signed token.
inline constexpr std::string_view kSessionCookieName = "zk-csrf";
// The fixed name of the form field that may carry the masked token.
inline constexpr std::string_view kFormFieldName = "csrf_token";
inline constexpr std::string_view kDefaultRequestHeader = "X-CSRF-Token";
inline constexpr std::int64_t kDefaultMaxAge = 12 * 60 * 60;
// At most this much of a form body is read to find the token; a longer one
// is refused as carrying no token.
inline constexpr std::size_t kMaxFormBody = 10 * 1024 * 1024;

// Refusal reasons.
inline constexpr std::string_view kOriginInvalid = "origin invalid";
inline constexpr std::string_view kRefererNotSupplied = "referer not supplied";
inline constexpr std::string_view kRefererInvalid = "referer invalid";
inline constexpr std::string_view kTokenNotFound = "CSRF token not found in request";
inline constexpr std::string_view kTokenInvalid = "CSRF token invalid";

// Request attributes of the middleware (their types are the keys).
struct MaskedTokenAttribute {
  std::string value;  // empty when no pad could be drawn
};
struct FormFieldAttribute {
  std::string name;
};
struct FailureReasonAttribute {
  std::string reason;
};
struct PlaintextAttribute {
  bool plaintext = true;
};

// Marks the request as arriving in plain HTTP on purpose: the expected origin
// scheme becomes "http" and the Referer is not checked.
void markPlaintext(http::Request& request);
bool isPlaintext(const http::Request& request);
// The masked token of the request; empty when the middleware gave it none.
std::string_view maskedToken(const http::Request& request);
// The reason the request was refused, if it was.
std::optional<std::string_view> failureReason(const http::Request& request);

struct Options {
  // HMAC key of the session cookie; must outlive the middleware.
  std::string_view key;
  std::string_view cookie_domain;   // no Domain attribute when empty
  std::string_view cookie_path = "/";
  bool secure = true;
  bool http_only = true;
  http::SameSite same_site = http::SameSite::Strict;
  // Seconds: the session cookie's lifetime and the oldest signature accepted.
  // 0 means a browser-session cookie and no age check; a negative value means
  // the default.
  std::int64_t max_age = kDefaultMaxAge;
  // Hosts (host[:port], compared byte for byte) whose pages may post here.
  std::span<const std::string> trusted_origins;
  std::string_view request_header = kDefaultRequestHeader;
  std::string_view field_name = kFormFieldName;
  // Answers a refused request; empty: failureResponse.
  http::Handler failure_handler;
  // Unix seconds now; empty: the system clock.
  std::function<std::int64_t()> clock;
  // Empty: the operating system's secure random source.
  RandomSource random;
};

// 403 "Forbidden - <reason>" in plain text, with X-Content-Type-Options nosniff.
boost::asio::awaitable<void> failureResponse(http::ResponseWriter& w, http::Request& r);

class Middleware {
 public:
  explicit Middleware(Options options);

  // Protects one request; `inner` runs only when the request passes.
  boost::asio::awaitable<void> serve(const http::Handler& inner, http::ResponseWriter& w, http::Request& r) const;
  // The protecting handler around `inner`.
  http::Handler wrap(http::Handler inner) const;

  std::int64_t effectiveMaxAge() const { return max_age_; }

 private:
  struct Refusal {
    std::string reason;
  };

  std::int64_t now() const;
  // Fills `out` from the random source; the error message when it fails.
  std::optional<std::string> randomBytes(std::span<char> out) const;
  bool isTrusted(std::string_view host) const;
  std::optional<Refusal> checkOrigin(const http::Request& r, std::string_view origin) const;
  std::optional<Refusal> checkReferer(const http::Request& r) const;
  boost::asio::awaitable<std::optional<Refusal>> checkToken(http::Request& r, std::string_view token,
                                                            std::optional<std::string>& body_read) const;
  boost::asio::awaitable<std::string> formToken(http::Request& r, std::optional<std::string>& body_read) const;
  void addSessionCookie(http::Headers& response_headers, std::string_view value, std::int64_t now) const;
  boost::asio::awaitable<void> refuse(http::ResponseWriter& w, http::Request& r, std::string reason) const;

  Options options_;
  std::int64_t max_age_;
  CookieCodec codec_;
  // Names these options in the threads' session cookie caches; copies share it.
  std::uint64_t id_;
};

}  // namespace zk::middleware::csrf
