#pragma once
// HTTP/2 on one connection: moves bytes between the stream (the TLS stream
// whose ALPN chose "h2") and the protocol session, runs the requests'
// handlers concurrently on the connection's thread (a handler that waits
// does not hold up the others), and applies the time limits: a stream's request must arrive within the read time limit and
// its response go out within the write time limit (else the stream is
// reset), a connection without open streams is closed after the read time
// limit, and one whose peer stops reading after the write time limit.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "http/server/server.hpp"

namespace zk::http {

// Serves requests on `stream` until the peer or the server ends the
// connection; never throws. Handler failures are written to standard error.
// Instantiated for TlsStream.
template <class Stream>
boost::asio::awaitable<void> serveHttp2(Stream stream, std::shared_ptr<const ConnectionSettings> settings,
                                        std::string remote_address, bool tls);

}  // namespace zk::http
