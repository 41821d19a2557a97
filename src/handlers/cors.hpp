#pragma once
// CORSWrapper puts the CORS middleware in front of the API handler,
// configured from the Config (allowed origins, methods and headers, exposed
// headers, credentials) and built once. Its debug lines ("[cors] "
// with the local date and time) go to standard output, only when the
// application log level is debug. Paths on the browser-security exclusion
// list bypass it: no CORS header at all, and preflights reach the handler.

#include "config/config.hpp"
#include "http/handler.hpp"

namespace zk::handlers {

// Takes what it needs from `config` now.
http::Handler CORSWrapper(const config::Config& config, http::Handler next);

}  // namespace zk::handlers
