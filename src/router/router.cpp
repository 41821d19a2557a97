#include "router/router.hpp"

#include <algorithm>
#include <memory>

#include "handlers/api.hpp"
#include "handlers/cors.hpp"
#include "handlers/csp.hpp"
#include "handlers/csrf.hpp"
#include "handlers/hsts.hpp"
#include "handlers/request_log.hpp"
#include "handlers/spa.hpp"
#include "http/files/mime_types.hpp"
#include "http/h1/plain_server.hpp"
#include "http/routing/prefix_router.hpp"
#include "log/log.hpp"

namespace zk::router {

http::Handler buildChain(const config::Config& config) {
  // Routes, first matching prefix wins.
  auto routes = std::make_shared<http::PrefixRouter>();
  routes->add("/api/", handlers::CORSWrapper(config, handlers::makeAPIHandler(config)));
  routes->add("/", handlers::SpaHandler(config));
  http::Handler chain = [routes](http::ResponseWriter& w, http::Request& r) { return routes->serve(w, r); };

  // Middleware, from the inside out:
  //   WrapDisableReferrerCheck (plaintext with CSRF) -> CSRFWrapper (CSRF on)
  //   -> CSP -> HSTS -> RequestLog -> routes
  chain = handlers::RequestLog(config, std::move(chain));
  chain = handlers::HSTS(config, std::move(chain));
  chain = handlers::CSP(config, std::move(chain));
  if (config.CSRF) chain = handlers::CSRFWrapper(config, std::move(chain));
  if (!config.TLS && config.NoTLS && config.CSRF) chain = handlers::WrapDisableReferrerCheck(config, std::move(chain));
  return chain;
}

Status Init(const config::Config& config) {
  // Media types are read once (built-in table and the host's file) before
  // any request needs them.
  http::mediaTypes();

  http::ServerOptions server;
  server.address = config.HTTPHost + ":" + std::to_string(config.HTTPPort);
  server.handler = buildChain(config);
  // Neither limit is ever shorter than the API's own.
  server.read_timeout = std::max(config.HTTPReadTimeout, config.APITimeout);
  server.write_timeout = std::max(config.HTTPWriteTimeout, config.APITimeout);

  router r{config};
  if (config.TLS) return r.serveTLS(server);
  return r.serve(server);
}

Status router::serve(const http::ServerOptions& server) const {
  log::Info("Listening on:", server.address);
  return http::listenAndServe(server);
}

}  // namespace zk::router
