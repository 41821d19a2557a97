#pragma once
// The kept-alive connections of one io_context for the upstream client's
// own plain-http hops (libcurl keeps its own for the rest), and the names
// it resolved. Bounded as curl's pool is: at most `connections` idle ones,
// none reused after `time` idle; a timer closes those that stay idle that
// long without keeping the io_context running. A connection is taken out
// while a hop uses it and handed back only after an answer that ended
// cleanly, so two hops never share one. Any thread of the io_context may
// take and hand back.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/codec/http1_response_parser.hpp"
#include "http/upstream/upstream_idle_limits.hpp"

namespace zk::http {

// One connection to an API server, with the buffers its exchanges reuse.
struct UpstreamConnection {
  explicit UpstreamConnection(const boost::asio::any_io_executor& executor) : socket(executor) {}

  boost::asio::ip::tcp::socket socket;
  std::string key;       // "host:port" as the hop named it
  std::string input;     // read buffer: [begin, end) not parsed yet
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string output;    // the request head, written in place
  Http1ResponseParser parser;
  std::chrono::steady_clock::time_point idle_since;
};

class UpstreamConnectionPool : public boost::asio::io_context::service {
 public:
  static inline boost::asio::io_context::id id;

  explicit UpstreamConnectionPool(boost::asio::io_context& io);
  ~UpstreamConnectionPool() override;

  // The pool of the io_context behind `executor` (created on first use).
  // Throws std::logic_error when it is not an io_context's (or a strand of one).
  static UpstreamConnectionPool& of(const boost::asio::any_io_executor& executor);

  void setIdleLimits(UpstreamIdleLimits limits);

  // A new, unconnected one for `key`, on this pool's io_context.
  std::unique_ptr<UpstreamConnection> fresh(std::string_view key);
  // An idle connection to `key` that is still open and quiet, or null.
  std::unique_ptr<UpstreamConnection> take(std::string_view key);
  // Keeps a connection whose last answer ended cleanly, the oldest idle
  // one making room.
  void put(std::unique_ptr<UpstreamConnection> connection);
  std::size_t idle() const;

  // The addresses `host` resolved to less than a minute ago (port 0).
  std::optional<std::vector<boost::asio::ip::tcp::endpoint>> resolved(std::string_view host);
  void remember(std::string_view host, std::vector<boost::asio::ip::tcp::endpoint> addresses);

  // Resolves `host` without blocking the event loop and calls `done`, never
  // before returning, on the io_context. The system's resolver, on a thread
  // of its own, unless replaced (tests replace it with one that stalls).
  using Resolved = std::function<void(boost::system::error_code, std::vector<boost::asio::ip::tcp::endpoint>)>;
  using Resolver = std::function<void(std::string host, Resolved done)>;
  void resolve(std::string host, Resolved done);
  void setResolver(Resolver resolver);

 private:
  using Clock = std::chrono::steady_clock;
  struct Resolution {
    std::vector<boost::asio::ip::tcp::endpoint> addresses;
    Clock::time_point expiry;
  };

  void shutdown() override;
  // Both under the mutex.
  void closeExpired(Clock::time_point now);
  void armIdleTimer();

  mutable std::mutex mutex_;
  UpstreamIdleLimits limits_;
  std::deque<std::unique_ptr<UpstreamConnection>> idle_;  // oldest first
  boost::asio::steady_timer idle_timer_;
  std::optional<Clock::time_point> idle_timer_armed_;
  std::unordered_map<std::string, Resolution> resolutions_;
  Resolver resolver_;  // set: replaces the system's
  bool shut_down_ = false;
};

}  // namespace zk::http
