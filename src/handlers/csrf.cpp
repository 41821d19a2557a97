#include "handlers/csrf.hpp"

#include <memory>

#include "middleware/csrf.hpp"

namespace zk::handlers {
namespace {

using ConfigPtr = std::shared_ptr<const config::Config>;

http::Handler csrfCookieLayer(ConfigPtr cfg, http::Handler next) {
  return [cfg = std::move(cfg), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!cfg->isBrowserSecExcluded(r.path)) {
      http::addCookie(w.headers(), csrfTokenCookie(*cfg, middleware::csrf::maskedToken(r)));
    }
    return next(w, r);
  };
}

middleware::csrf::Options middlewareOptions(const config::Config& cfg) {
  middleware::csrf::Options o;
  o.key = cfg.CSRFSecret;
  o.cookie_domain = cfg.CookieDomain;
  o.cookie_path = cfg.CookiePath;
  o.secure = cfg.secureTransport();
  o.http_only = true;
  o.same_site = http::SameSite::Strict;
  o.max_age = cfg.CSRFCookieMaxAge;
  o.trusted_origins = cfg.CSRFTrustedOrigins;
  return o;
}

boost::asio::awaitable<void> protect(const ConfigPtr& cfg, const http::Handler& next, http::ResponseWriter& w,
                                     http::Request& r) {
  if (cfg->isBrowserSecExcluded(r.path)) {
    co_await next(w, r);
    co_return;
  }
  // Built per request from the read-only Config: nothing is shared between
  // requests. The inner handler refers to `next`, which outlives this call.
  const middleware::csrf::Middleware middleware(middlewareOptions(*cfg));
  const http::Handler* next_ptr = &next;
  const http::Handler inner = csrfCookieLayer(
      cfg, [next_ptr](http::ResponseWriter& w, http::Request& r) { return (*next_ptr)(w, r); });
  co_await middleware.serve(inner, w, r);
}

}  // namespace

http::Cookie csrfTokenCookie(const config::Config& config, std::string_view masked_token) {
  http::Cookie cookie;
  cookie.name = std::string(kCSRFTokenCookieName);
  cookie.value = std::string(masked_token);
  cookie.path = config.CookiePath;
  cookie.domain = config.CookieDomain;
  if (config.CSRFCookieMaxAge != 0) cookie.max_age = config.CSRFCookieMaxAge;  // negative: Max-Age=0
  cookie.secure = config.secureTransport();
  cookie.http_only = false;  // the web application reads it
  cookie.same_site = http::SameSite::Strict;
  return cookie;
}

http::Handler WrapDisableReferrerCheck(const config::Config& config, http::Handler next) {
  auto cfg = std::make_shared<const config::Config>(config);
  return [cfg, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!cfg->isBrowserSecExcluded(r.path)) middleware::csrf::markPlaintext(r);
    return next(w, r);
  };
}

http::Handler CSRFWrapper(const config::Config& config, http::Handler next) {
  auto cfg = std::make_shared<const config::Config>(config);
  return [cfg, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    return protect(cfg, next, w, r);
  };
}

http::Handler CSRFCookie(const config::Config& config, http::Handler next) {
  return csrfCookieLayer(std::make_shared<const config::Config>(config), std::move(next));
}

}  // namespace zk::handlers
