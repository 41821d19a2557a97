#pragma once
// One hop of an upstream call over plain http:// on our own HTTP/1.1
// client, on a kept-alive connection of the io_context's pool when one to
// the same host and port is idle. What libcurl does for the other hops
// (TLS, proxies, credentials in the URL) stays with it; this path is for
// the common case, the API server on the local network, and sends and
// reads exactly what curl would.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/upstream/upstream_response_body.hpp"

namespace zk::http {

// Where a plain-http hop goes, all views into its URL.
struct DirectHopTarget {
  std::string_view host;     // as written: a name, an IPv4 address or a bracketed IPv6 one
  std::uint16_t port = 80;
  std::string_view target;   // path and query as written ("/" when the path is empty)
};

// The target of an http:// URL this client can send as written; absent for
// anything else (https, credentials, a port or host it does not take, bytes
// curl would encode): those go to curl.
std::optional<DirectHopTarget> directHopTarget(std::string_view url);

enum class UpstreamBodyFraming { None, Known, Chunked };

struct DirectHopRequest {
  DirectHopTarget target;
  std::string_view method;
  const Headers* headers = nullptr;
  UpstreamBodyFraming framing = UpstreamBodyFraming::None;
  std::uint64_t known_length = 0;     // of a Known body
  bool with_body = false;             // the request body goes with this hop
  std::string_view first_chunk;       // body bytes at hand before the hop
  bool body_eof = true;               // nothing follows first_chunk
  BodyReader* body = nullptr;         // the rest of the body
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::size_t max_body = static_cast<std::size_t>(-1);
};

// Ends a hop early from outside its coroutine: the call's client went away,
// or its time is up. Whatever I/O the hop waits for fails at once. Any
// thread may interrupt; the hop checks the flags around every wait.
class DirectHopInterrupt {
 public:
  void cancel() { interrupt(&cancelled_); }
  void expire() { interrupt(&timed_out_); }
  bool cancelled() const;
  bool interrupted() const;  // cancelled or timed out

  // The hop's socket while it may wait on it, or the timer it waits on
  // while a name resolves; false when already interrupted.
  bool attach(boost::asio::ip::tcp::socket* socket);
  bool attach(boost::asio::steady_timer* timer);
  void detach();

 private:
  void interrupt(bool* flag);

  mutable std::mutex mutex_;
  boost::asio::ip::tcp::socket* socket_ = nullptr;
  boost::asio::steady_timer* timer_ = nullptr;
  bool cancelled_ = false;
  bool timed_out_ = false;
};

struct DirectHopOutcome {
  enum Kind {
    Failed,             // before the final head: `failure` says why
    Cancelled,          // by DirectHopInterrupt::cancel
    RequestBodyFailed,  // reading the request body failed: `failure`
    BadStatus,          // a final status that cannot be relayed: `status`
    BodyFailed,         // after the head: `failure`, or the body's own flags
    Complete,
  };
  Kind kind = Failed;
  std::string failure;
  int status = 0;
  Headers headers;
  UpstreamResponseBody body;
};

// Runs one hop on the calling coroutine's io_context. The body is decoded
// when the request carries no Accept-Encoding of its own (gzip is asked for).
boost::asio::awaitable<void> runDirectHop(const DirectHopRequest& request, std::shared_ptr<DirectHopInterrupt> interrupt,
                                          DirectHopOutcome& outcome);

}  // namespace zk::http
