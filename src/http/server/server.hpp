#pragma once
// The HTTP server: one listening socket whose connections are spread over
// one thread per core, each connection served on its thread for its whole
// life.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/duration.hpp"
#include "common/error.hpp"
#include "http/handler.hpp"
#include "http/server/memory_return.hpp"

namespace zk::http {

class IoContextPool;

// What every connection of a server shares, read-only while serving.
struct ConnectionSettings {
  Handler handler;
  Duration read_timeout{};   // one whole request, head and body; also the idle time between requests
  Duration write_timeout{};  // one response, from the moment its request head was read
  // Counts the open connections, to hand memory back after a burst; null
  // when nobody counts. A connection served by more than one spawned
  // coroutine in turn (see serveHttp1) keeps the count itself.
  std::shared_ptr<MemoryReturn> memory_return;
};

struct ServerOptions {
  std::string address;        // "host:port": "" host = all addresses (":8080"), "[::1]:8080" for IPv6,
                              // host names resolved; port 0 picks a free port
  Handler handler;            // the outermost layer
  Duration read_timeout{};    // zero or less: no limit
  Duration write_timeout{};
  std::size_t threads = 0;    // 0: one per core
  std::function<void(const std::string& bound_address)> on_listening;  // after bind and listen
};

// What the server does with each accepted connection, on the thread the
// connection lives on: plain HTTP/1.x (plainHttp1), or a TLS handshake whose
// ALPN choice leads to HTTP/1.1 or HTTP/2 (tlsConnections).
using ConnectionServer = std::function<boost::asio::awaitable<void>(
    boost::asio::ip::tcp::socket socket, std::string remote_address, std::shared_ptr<const ConnectionSettings> settings)>;

class Server {
 public:
  Server(ServerOptions options, ConnectionServer serve_connection);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket and starts serving on the threads; the error
  // when the address cannot be opened. Raises the open-files limit to its
  // maximum first: every connection is a descriptor.
  Status start();
  // The address listened on, e.g. "127.0.0.1:40123", once started.
  const std::string& address() const { return bound_address_; }
  // Blocks until serving ends: the error that ended accepting for good, or
  // none after stop().
  Status wait();
  // Ends serving: the threads stop; connections still open are closed when
  // the server is destroyed. Callable from any thread, more than once.
  void stop();

 private:
  boost::asio::awaitable<void> acceptConnections();
  void finish(Status result);

  ServerOptions options_;
  ConnectionServer serve_connection_;
  std::shared_ptr<const ConnectionSettings> settings_;
  std::unique_ptr<IoContextPool> pool_;
  // Accepting has a thread of its own. The system's per-socket state that
  // Asio allocates when a socket is accepted, and keeps for reuse after it
  // closes, then lies together in that thread's memory instead of one piece
  // in every stretch of the connections' memory, which would keep the
  // process at its peak size after a burst of connections has closed.
  std::unique_ptr<IoContextPool> accept_pool_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<MemoryReturn> memory_return_ = std::make_shared<MemoryReturn>();
  std::string bound_address_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable finished_signal_;
  bool finished_ = false;
  Status result_;
};

}  // namespace zk::http
