/*
 * Adds its headers before calling the next handler, while the response has not begun, and reads a
 * private copy of the Config that the returned handler keeps alive.
 */
#include "handlers/csp.hpp"

#include <memory>

namespace zk::handlers {

http::Handler CSP(const config::Config& config, http::Handler next) {
  auto cfg = std::make_shared<const config::Config>(config);
  return [cfg, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!cfg->isBrowserSecExcluded(r.path)) {
      if (cfg->CSP) w.headers().add("Content-Security-Policy", cfg->CSPRules);
      if (cfg->XFrameOptions) w.headers().add("X-Frame-Options", "DENY");
    }
    return next(w, r);
  };
}

}  // namespace zk::handlers
