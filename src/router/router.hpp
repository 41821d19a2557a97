#pragma once
// Server assembly: the route table, the middleware chain around it, and the
// serving operations (plain, or with the server's own TLS).

#include "common/error.hpp"
#include "config/config.hpp"
#include "http/server/server.hpp"

namespace zk::router {

// The holder of the serving operations.
struct router {
  const config::Config& config;

  // Plain HTTP/1.x until listening or accepting fails.
  Status serve(const http::ServerOptions& server) const;
  // HTTPS with the configured certificate; started as root, hands the
  // certificate and key to an unprivileged copy of the program instead.
  Status serveTLS(const http::ServerOptions& server) const;
};

// The handler chain, outermost layer first, as every request passes it.
http::Handler buildChain(const config::Config& config);

// Builds routes and chain and serves; returns the error that ended serving.
Status Init(const config::Config& config);

}  // namespace zk::router
