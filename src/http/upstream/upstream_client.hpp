#pragma once
// The HTTP client that carries API calls to the upstream API server, on the
// Asio event loop of the calling coroutine: a thousand slow calls occupy no
// thread, and each io_context keeps its own pools of kept-alive connections.
// A hop to a plain http:// URL without credentials and without a proxy goes
// on our own HTTP/1.1 client (upstream_direct_hop), which costs a fraction of
// libcurl's instructions per call; every other hop (TLS, proxies, Basic
// credentials from the URL) on libcurl's multi interface.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "common/duration.hpp"
#include "common/error.hpp"
#include "http/client_gone.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/server_memory.hpp"

namespace zk::http {

// The user agent sent when the request carries none of its own.
inline constexpr const char* kUpstreamUserAgent = "zentrik-controller-ui-server";
// The largest response body taken, counted after decoding: far above any real
// API answer, and a bound on what one call can make this server hold.
inline constexpr std::size_t kUpstreamMaxBody = std::size_t{64} << 20;

struct UpstreamRequest {
  std::string method;           // sent as is, e.g. "GET", "POST", "PATCH"
  std::string url;              // absolute http:// or https:// URL
  Headers headers;              // sent exactly; the client adds only the framing headers, its user
                                // agent (unless one is given) and "Accept-Encoding: gzip" (unless
                                // one is given, in which case the body is not decoded)
  BodyReader* body = nullptr;   // streamed to the API as it arrives; null = no body. Its declared
                                // length is sent as Content-Length; without one, chunked.
  Duration timeout{};           // overall limit: connect, send, response head and whole body
                                // (redirects included); <= 0 = none
  bool insecure_tls = false;    // skip certificate verification; such connections are never reused
  std::size_t max_body = kUpstreamMaxBody;  // more decoded body bytes end the call
  std::shared_ptr<ClientGone> client_gone;  // its signal cancels the call; null: only the time limit ends it
};

struct UpstreamResponse {
  int status = 0;    // three digits, never 1xx
  Headers headers;   // of the final response; without Content-Encoding and Content-Length
                     // when the body was decoded
  std::string body;  // whole, already gzip-decoded; empty when body_error is set
  Status body_error; // the head arrived but its body could not be read (time limit, connection
                     // closed early, broken chunked or gzip coding, more than max_body bytes,
                     // more than the process may still hold)
  ServerMemory::Charge body_memory;  // the body's part of the process-wide budget
};

// Performs the request on the calling coroutine's executor and resumes the
// coroutine there. Redirects (301, 302, 303, 307, 308) are followed up to 10
// times: 301/302/303 turn other methods than GET and HEAD into a GET without
// body; 307/308 keep method and body, unless the body was already streamed, in
// which case the redirect response itself is returned; Authorization and
// Cookie headers are dropped when a redirect leaves the host. Proxies come
// from the environment (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY, upper or
// lower case), read once when the io_context's client starts. Failures before the head of the final response is complete
// (connection refused, time limit, redirect limit, TLS failure, a failure
// reading `body`, a status that is not three digits or a 1xx one as the final
// answer, cancellation) come back as an Error naming the method and URL, e.g.
// `Post "http://127.0.0.1:1/x": Failed to connect to 127.0.0.1 port 1: Connection refused`;
// a failure reading the body after that as a response with `body_error` set.
//
// The io_context of the calling coroutine must be an asio::io_context; the
// call never blocks its threads. A stalled `body` is bounded by its own
// reader's time limits, not by `timeout`: the reader cannot be interrupted.
boost::asio::awaitable<Result<UpstreamResponse>> fetchUpstream(UpstreamRequest request);

}  // namespace zk::http
