/*
 * Decides once whether the header applies and builds its text once, so an HSTSMaxAge of 3600 gives
 * "max-age=3600"; each request then only needs the path check before the next handler runs.
 */
#include "handlers/hsts.hpp"

#include <memory>

namespace zk::handlers {

http::Handler HSTS(const config::Config& config, http::Handler next) {
  auto cfg = std::make_shared<const config::Config>(config);
  const bool enabled = cfg->HSTS && cfg->TLS;
  std::string value = "max-age=" + std::to_string(cfg->HSTSMaxAge);
  return [cfg, enabled, value = std::move(value), next = std::move(next)](http::ResponseWriter& w,
                                                                          http::Request& r) {
    if (enabled && !cfg->isBrowserSecExcluded(r.path)) w.headers().add("Strict-Transport-Security", value);
    return next(w, r);
  };
}

}  // namespace zk::handlers
