/*
 * Builds a TLS context from PEM credentials and starts a one-thread server on it within the
 * constructor, so a constructed object already accepts connections at port(); a bad credential or
 * a failed start throws instead.
 */
#pragma once
// The HTTPS server in-process on a free loopback port, with a test handler.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/server/server.hpp"
#include "http/tls/tls_context.hpp"
#include "http/tls/tls_server.hpp"
#include "http/tls/tls_test_credentials.hpp"

namespace zk::http::test {

class TlsTestServer {
 public:
  explicit TlsTestServer(Handler handler, Duration read_timeout = std::chrono::seconds(10),
                         Duration write_timeout = std::chrono::seconds(10),
                         const Credentials& credentials = localhostCredentials()) {
    auto context = makeTlsContext(credentials.certificate, credentials.key);
    if (!context) throw std::runtime_error(context.error().message());
    ServerOptions options;
    // Port 0 lets the system pick a free one; port() reads it from behind the last colon of the
    // server's address.
    options.address = "127.0.0.1:0";
    options.handler = std::move(handler);
    options.read_timeout = read_timeout;
    options.write_timeout = write_timeout;
    options.threads = 1;
    context_ = context.value();
    server_ = std::make_unique<Server>(std::move(options), tlsConnections(context_));
    if (auto error = server_->start()) throw std::runtime_error(error->message());
  }

  int port() const {
    const std::string& address = server_->address();
    return std::stoi(address.substr(address.rfind(':') + 1));
  }

  SSL_CTX* context() const { return context_->native_handle(); }

 private:
  // Declared before server_ and so destroyed after it: the context outlives the server that uses
  // it.
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::unique_ptr<Server> server_;
};

}  // namespace zk::http::test
