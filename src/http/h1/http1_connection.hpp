#pragma once
// HTTP/1.x on one connection: reads requests (keep-alive and pipelined, in
// order), hands each to the handler with a streaming body, writes the
// responses with the framing the protocol needs, and enforces the read and
// write time limits. Written over a stream type so that a TLS stream can
// carry it as well as a plain socket.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "http/server/server.hpp"

namespace zk::http {

// Serves requests on `stream` until the client or the server ends the
// connection; never throws. Connection failures are written to standard
// error, except the routine ones (a peer that resets or times out).
// `remote_address` is the peer's "ip:port"; `tls` is what requests report.
// Instantiated for boost::asio::ip::tcp::socket and for
// TlsStream.
template <class Stream>
boost::asio::awaitable<void> serveHttp1(Stream stream, std::shared_ptr<const ConnectionSettings> settings,
                                        std::string remote_address, bool tls);

}  // namespace zk::http
