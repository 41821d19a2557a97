#pragma once
// CSP adds the Content-Security-Policy header (CSPRules) when CSP is on and
// "X-Frame-Options: DENY" when XFrameOptions is on, to every response of the
// inner layers, except for paths on the browser-security exclusion list.

#include "config/config.hpp"
#include "http/handler.hpp"

namespace zk::handlers {

// Takes what it needs from `config` now.
http::Handler CSP(const config::Config& config, http::Handler next);

}  // namespace zk::handlers
