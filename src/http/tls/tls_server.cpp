#include "http/tls/tls_server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>

#include "http/h1/http1_connection.hpp"
#include "http/h2/http2_connection.hpp"
#include "http/server/connection_deadlines.hpp"
#include "http/server/server_log.hpp"
#include "http/server/tls_stream.hpp"
#include "http/tls/tls_context.hpp"

namespace zk::http {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Ends a handshake that outlives the read time limit.
struct HandshakeTimer {
  explicit HandshakeTimer(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool finished = false;
  bool expired = false;
};

asio::awaitable<void> watchHandshake(std::shared_ptr<HandshakeTimer> state, TlsStream& stream) {
  error_code ec;
  co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || state->finished) co_return;
  // The handshake is still running, so `stream` is alive.
  state->expired = true;
  error_code ignored;
  stream.lowest_layer().cancel(ignored);
}

std::string handshakeFailure(const error_code& ec, bool expired) {
  if (expired) return "handshake timed out";
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "EOF";
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string_view chosenProtocol(TlsStream& stream) {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &name, &length);
  return name == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(name), length);
}

asio::awaitable<void> serveTlsConnection(tcp::socket socket, std::string remote_address,
                                         std::shared_ptr<const ConnectionSettings> settings,
                                         std::shared_ptr<ssl::context> context) {
  TlsStream stream(std::move(socket), context->native_handle());
  error_code ec;
  auto deadline = ConnectionDeadlines::after(settings->read_timeout);
  auto timer = std::make_shared<HandshakeTimer>(stream.get_executor());
  if (deadline != ConnectionDeadlines::kNever) {
    timer->timer.expires_at(deadline);
    asio::co_spawn(stream.get_executor(), watchHandshake(timer, stream), asio::detached);
  }
  co_await stream.async_handshake(asio::redirect_error(asio::use_awaitable, ec));
  timer->finished = true;
  timer->timer.cancel();
  if (ec || timer->expired) {
    logServerError("http: TLS handshake error from " + remote_address + ": " + handshakeFailure(ec, timer->expired));
    error_code ignored;
    stream.lowest_layer().close(ignored);
    co_return;
  }
  // The connection is made first and awaited after: GCC 12 mishandles
  // temporaries (here the arguments) that live across co_await.
  auto connection = chosenProtocol(stream) == kAlpnHttp2
                        ? serveHttp2(std::move(stream), std::move(settings), std::move(remote_address), true)
                        : serveHttp1(std::move(stream), std::move(settings), std::move(remote_address), true);
  co_await std::move(connection);
}

}  // namespace

ConnectionServer tlsConnections(std::shared_ptr<ssl::context> context) {
  return [context](tcp::socket socket, std::string remote_address, std::shared_ptr<const ConnectionSettings> settings) {
    return serveTlsConnection(std::move(socket), std::move(remote_address), std::move(settings), context);
  };
}

Status listenAndServeTLS(const ServerOptions& options, std::shared_ptr<ssl::context> context) {
  Server server(options, tlsConnections(std::move(context)));
  if (auto error = server.start()) return error;
  Status result = server.wait();
  server.stop();
  return result;
}

}  // namespace zk::http
