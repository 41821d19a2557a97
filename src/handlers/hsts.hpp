#pragma once
// HSTS adds "Strict-Transport-Security: max-age=<HSTSMaxAge>" to every
// response of the inner layers when both HSTS and TLS are on: only a server
// that terminates TLS itself knows the browser reached it over TLS. Paths on
// the browser-security exclusion list get no header.

#include "config/config.hpp"
#include "http/handler.hpp"

namespace zk::handlers {

// Takes what it needs from `config` now.
http::Handler HSTS(const config::Config& config, http::Handler next);

}  // namespace zk::handlers
