#include "log/log.hpp"
#include "router/router.hpp"

namespace zk::router {

Status router::serveTLS(const http::ServerOptions&) const {
  // Own TLS arrives with the TLS listener; until then the option is refused.
  return Error("serving with own TLS is not available in this build");
}

}  // namespace zk::router
