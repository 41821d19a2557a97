/*
 * Builds the CSRF steps of the handler chain around one shared layer type. A request entering
 * through CSRFWrapper goes to protect, then the middleware, then inner, which adds the token
 * cookie and calls the next handler; CSRFCookie enters the same layer at the token step.
 * WrapDisableReferrerCheck only marks the request, so it has to sit outside CSRFWrapper for the
 * middleware to see the mark.
 */
#include "handlers/csrf.hpp"

#include <memory>

#include "middleware/cookie_template.hpp"
#include "middleware/csrf.hpp"

namespace zk::handlers {
namespace {

using ConfigPtr = std::shared_ptr<const config::Config>;

// Everything of one CSRF layer that does not change between requests.
struct CSRFLayer {
  // The token cookie is prepared with an empty value because only the value differs between
  // requests; handOutToken fills it in.
  CSRFLayer(ConfigPtr config, http::Handler next_handler)
      : cfg(std::move(config)),
        next(std::move(next_handler)),
        token_cookie(csrfTokenCookie(*cfg, {})),
        middleware(middlewareOptions(*cfg)) {}
  CSRFLayer(const CSRFLayer&) = delete;  // `inner` points to this one
  CSRFLayer& operator=(const CSRFLayer&) = delete;

  static middleware::csrf::Options middlewareOptions(const config::Config& cfg) {
    middleware::csrf::Options o;
    o.key = cfg.CSRFSecret;
    o.cookie_domain = cfg.CookieDomain;
    o.cookie_path = cfg.CookiePath;
    o.secure = cfg.secureTransport();
    // Hidden from scripts, unlike the cookie from csrfTokenCookie, which hands them the masked
    // token instead.
    o.http_only = true;
    o.same_site = http::SameSite::Strict;
    o.max_age = cfg.CSRFCookieMaxAge;
    o.trusted_origins = cfg.CSRFTrustedOrigins;
    return o;
  }

  // The readable token cookie, then the next layer.
  boost::asio::awaitable<void> handOutToken(http::ResponseWriter& w, http::Request& r) const {
    // The masked token is the middleware's base64.
    if (!cfg->isBrowserSecExcluded(r.path)) token_cookie.addBase64(w.headers(), middleware::csrf::maskedToken(r));
    return next(w, r);
  }

  // Excluded paths go to next rather than inner, so they get neither the check nor the token
  // cookie.
  boost::asio::awaitable<void> protect(http::ResponseWriter& w, http::Request& r) const {
    if (cfg->isBrowserSecExcluded(r.path)) return next(w, r);
    return middleware.serve(inner, w, r);
  }

  // Keep cfg first: token_cookie and middleware are initialized from *cfg, and the middleware must
  // be destroyed before the strings it views.
  const ConfigPtr cfg;  // the views of the options below point into it
  const http::Handler next;
  const middleware::CookieTemplate token_cookie;
  const middleware::csrf::Middleware middleware;
  // The middleware's inner handler: the token cookie, then `next`.
  const http::Handler inner = [this](http::ResponseWriter& w, http::Request& r) { return handOutToken(w, r); };
};

}  // namespace

http::Cookie csrfTokenCookie(const config::Config& config, std::string_view masked_token) {
  http::Cookie cookie;
  cookie.name = std::string(kCSRFTokenCookieName);
  cookie.value = std::string(masked_token);
  cookie.path = config.CookiePath;
  cookie.domain = config.CookieDomain;
  // Zero leaves max_age unset, which makes it a session cookie; 3600 gives Max-Age=3600.
  if (config.CSRFCookieMaxAge != 0) cookie.max_age = config.CSRFCookieMaxAge;  // negative: Max-Age=0
  cookie.secure = config.secureTransport();
  cookie.http_only = false;  // the web application reads it
  cookie.same_site = http::SameSite::Strict;
  return cookie;
}

http::Handler WrapDisableReferrerCheck(const config::Config& config, http::Handler next) {
  auto cfg = std::make_shared<const config::Config>(config);
  return [cfg, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The mark must be on the request before next runs, since the middleware further in reads it.
    if (!cfg->isBrowserSecExcluded(r.path)) middleware::csrf::markPlaintext(r);
    return next(w, r);
  };
}

http::Handler CSRFWrapper(const config::Config& config, http::Handler next) {
  auto layer = std::make_shared<const CSRFLayer>(std::make_shared<const config::Config>(config), std::move(next));
  return [layer](http::ResponseWriter& w, http::Request& r) { return layer->protect(w, r); };
}

// Starts at handOutToken, so nothing is checked or refused here; the token is taken from the
// request itself.
http::Handler CSRFCookie(const config::Config& config, http::Handler next) {
  auto layer = std::make_shared<const CSRFLayer>(std::make_shared<const config::Config>(config), std::move(next));
  return [layer](http::ResponseWriter& w, http::Request& r) { return layer->handOutToken(w, r); };
}

}  // namespace zk::handlers
