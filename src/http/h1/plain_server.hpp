#pragma once
// Serving plain HTTP: each accepted connection speaks HTTP/1.x on the socket
// itself.

#include "common/error.hpp"
#include "http/server/server.hpp"

namespace zk::http {

// The connection server for Server: plain HTTP/1.x.
ConnectionServer plainHttp1();

// Opens the listening socket on `options.address` and serves plain HTTP/1.x
// until listening or accepting fails for good; returns that error. Blocks the
// calling thread.
Status listenAndServe(const ServerOptions& options);

}  // namespace zk::http
