/*
 * Serves HTTP/1.x over bare TCP sockets: plainHttp1 adapts serveHttp1 to the ConnectionServer
 * signature with tls false, and listenAndServe runs a Server on it.
 */
#include "http/h1/plain_server.hpp"

#include <memory>
#include <string>
#include <utility>

#include "http/h1/http1_connection.hpp"

namespace zk::http {

ConnectionServer plainHttp1() {
  return [](boost::asio::ip::tcp::socket socket, std::string remote_address,
            std::shared_ptr<const ConnectionSettings> settings) {
    return serveHttp1(std::move(socket), std::move(settings), std::move(remote_address), false);
  };
}

Status listenAndServe(const ServerOptions& options) {
  Server server(options, plainHttp1());
  // A failed start returns here, so wait and stop are not reached.
  if (auto error = server.start()) return error;
  Status result = server.wait();
  server.stop();
  return result;
}

}  // namespace zk::http
