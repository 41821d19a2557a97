#pragma once
// Serving HTTPS: each accepted connection does the TLS handshake (within the
// read time limit) and then speaks what ALPN chose: HTTP/2 for "h2",
// HTTP/1.1 otherwise. A refused handshake is one diagnostic line on standard
// error, like the server's other connection failures.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "common/error.hpp"
#include "http/server/server.hpp"

namespace zk::http {

// The connection server for Server: TLS with `context` (see makeTlsContext).
ConnectionServer tlsConnections(std::shared_ptr<boost::asio::ssl::context> context);

// As listenAndServe, with TLS: opens the listening socket on
// `options.address` and serves HTTPS until listening or accepting fails for
// good; returns that error. Blocks the calling thread.
Status listenAndServeTLS(const ServerOptions& options, std::shared_ptr<boost::asio::ssl::context> context);

}  // namespace zk::http
