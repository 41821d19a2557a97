#include "http/upstream/upstream_direct_hop.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <span>
#include <vector>

#include "http/spare_headers.hpp"
#include "http/upstream/upstream_client.hpp"
#include "http/upstream/upstream_connection_pool.hpp"

namespace zk::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr std::size_t kReadSize = 16384;
// The read buffer grows for a line of the head (or a chunk-size line) that
// does not fit, never beyond what the parser takes.
constexpr std::size_t kMaxReadBuffer = kMaxResponseHeadLine + kMaxChunkLine + 2 * kReadSize;
constexpr std::size_t kBodyChunk = 16384;

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool isIpv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// The host to connect to: an IPv6 literal without its brackets.
std::string_view bareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

std::string timedOut(Clock::time_point started) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  return "Operation timed out after " + std::to_string(ms) + " milliseconds";
}

// How an exchange on one connection ended.
enum class Ending {
  Keep,       // the answer ended cleanly: the connection can carry another
  Close,      // over, with or without success: the connection goes
  Retryable,  // failed before any byte of the answer: may go again on another connection
};

struct Hop {
  const DirectHopRequest& request;
  DirectHopInterrupt& interrupt;
  DirectHopOutcome& outcome;
  Clock::time_point started;
  bool sends_body;
  // Nothing of the body follows first_chunk: known from the start, or once
  // the reader said so right after it. Such a request can go again.
  bool body_eof;
};

// The hop was interrupted: says how, before or after the final head.
void stopped(Hop& hop, bool after_head) {
  if (hop.interrupt.cancelled()) {
    hop.outcome.kind = DirectHopOutcome::Cancelled;
    return;
  }
  hop.outcome.kind = after_head ? DirectHopOutcome::BodyFailed : DirectHopOutcome::Failed;
  hop.outcome.failure = timedOut(hop.started);
}

bool interrupted(const Hop& hop) { return hop.interrupt.interrupted(); }

void fail(Hop& hop, bool after_head, std::string failure) {
  hop.outcome.kind = after_head ? DirectHopOutcome::BodyFailed : DirectHopOutcome::Failed;
  hop.outcome.failure = std::move(failure);
}

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// The request head, as curl would send it for the same hop.
void writeHead(const Hop& hop, std::string& out) {
  const DirectHopRequest& r = hop.request;
  const Headers& headers = *r.headers;
  out.clear();
  out += r.method;
  out += ' ';
  if (r.target.target.empty() || r.target.target.front() != '/') out += '/';
  out += r.target.target;
  out += " HTTP/1.1\r\n";
  if (!headers.has("Host")) {
    out += "Host: ";
    out += r.target.host;
    if (r.target.port != 80) {
      out += ':';
      appendNumber(out, r.target.port);
    }
    out += "\r\n";
  }
  if (!headers.has("User-Agent")) {
    out += "User-Agent: ";
    out += kUpstreamUserAgent;
    out += "\r\n";
  }
  if (!headers.has("Accept-Encoding")) out += "Accept-Encoding: gzip\r\n";
  for (const auto& field : headers) {
    if (equalsIgnoreCase(field.name, "Content-Length") || equalsIgnoreCase(field.name, "Transfer-Encoding")) {
      continue;  // framing is the client's
    }
    out += field.name;
    out += ':';
    if (!field.value.empty()) {
      out += ' ';
      out += field.value;
    }
    out += "\r\n";
  }
  if (hop.sends_body && r.framing == UpstreamBodyFraming::Known) {
    out += "Content-Length: ";
    appendNumber(out, r.known_length);
    out += "\r\n";
  } else if (hop.sends_body) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    out += "Content-Length: 0\r\n";
  }
  out += "\r\n";
}

// A connected socket to the hop's host, or null with the outcome saying why.
asio::awaitable<std::unique_ptr<UpstreamConnection>> connect(Hop& hop, UpstreamConnectionPool& pool,
                                                             std::string_view key) {
  const DirectHopTarget& target = hop.request.target;
  const std::string_view host = bareHost(target.host);
  std::vector<tcp::endpoint> addresses;
  error_code ec;
  const auto literal = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    addresses.emplace_back(literal, target.port);
  } else if (auto known = pool.resolved(host)) {
    addresses = std::move(*known);
  } else {
    // The system's resolver blocks its own thread, and nothing can
    // interrupt it there: the hop waits for its answer on a timer that the
    // answer, the time limit or the client's departure ends, whichever
    // comes first. An answer that comes too late goes to nobody.
    struct Resolution {
      explicit Resolution(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}
      asio::steady_timer wake;
      bool done = false;
      error_code ec;
      std::vector<tcp::endpoint> addresses;
    };
    auto resolution = std::make_shared<Resolution>(co_await asio::this_coro::executor);
    pool.resolve(std::string(host), [resolution](error_code result, std::vector<tcp::endpoint> found) {
      resolution->done = true;
      resolution->ec = result;
      resolution->addresses = std::move(found);
      resolution->wake.cancel();
    });
    if (!resolution->done) {
      if (!hop.interrupt.attach(&resolution->wake)) {
        stopped(hop, false);
        co_return nullptr;
      }
      error_code ignored;
      co_await resolution->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      hop.interrupt.detach();
    }
    if (interrupted(hop)) {
      stopped(hop, false);
      co_return nullptr;
    }
    if (!resolution->done || resolution->ec || resolution->addresses.empty()) {
      fail(hop, false, "Could not resolve host: " + std::string(host));
      co_return nullptr;
    }
    addresses = std::move(resolution->addresses);
    pool.remember(host, addresses);
  }

  auto connection = pool.fresh(key);
  error_code last;
  for (auto endpoint : addresses) {
    endpoint.port(target.port);
    connection->socket.open(endpoint.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    if (!hop.interrupt.attach(&connection->socket)) {
      stopped(hop, false);
      co_return nullptr;
    }
    co_await connection->socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    hop.interrupt.detach();
    if (interrupted(hop)) {
      stopped(hop, false);
      co_return nullptr;
    }
    if (!ec) {
      connection->socket.set_option(tcp::no_delay(true), ec);
      // Writes that the socket cannot take at once wait in the event loop;
      // the others need none (send).
      connection->socket.non_blocking(true, ec);
      co_return connection;
    }
    last = ec;
    error_code ignored;
    connection->socket.close(ignored);
  }
  fail(hop, false,
       "Failed to connect to " + std::string(host) + " port " + std::to_string(target.port) + ": " +
           (last ? std::strerror(last.value()) : "no address"));
  co_return nullptr;
}

// Reads the next piece of the incoming body into `chunk`; false (the
// outcome saying why) when that fails.
asio::awaitable<bool> readBody(Hop& hop, std::string& chunk) {
  chunk.resize(kBodyChunk);
  try {
    chunk.resize(co_await hop.request.body->read_some(std::span<char>(chunk.data(), chunk.size())));
  } catch (const std::exception& e) {
    hop.outcome.kind = DirectHopOutcome::RequestBodyFailed;
    hop.outcome.failure = e.what();
    co_return false;
  }
  co_return true;
}

// Sends the request: its head with the body at hand, then the rest of the
// body as it arrives. Ends with a failure of the hop, or nothing.
asio::awaitable<std::optional<Ending>> send(Hop& hop, UpstreamConnection& connection) {
  const DirectHopRequest& r = hop.request;
  const bool chunked = r.framing == UpstreamBodyFraming::Chunked;
  writeHead(hop, connection.output);
  char size_line[24];
  std::array<asio::const_buffer, 4> buffers;
  std::size_t count = 0;
  buffers[count++] = asio::buffer(connection.output);
  const bool whole_body = !hop.sends_body || hop.body_eof;
  if (hop.sends_body && !r.first_chunk.empty()) {
    if (chunked) {
      buffers[count++] = asio::buffer(size_line, std::snprintf(size_line, sizeof size_line, "%zx\r\n", r.first_chunk.size()));
    }
    buffers[count++] = asio::buffer(r.first_chunk);
    if (chunked) buffers[count++] = asio::buffer(std::string_view(hop.body_eof ? "\r\n0\r\n\r\n" : "\r\n"));
  } else if (hop.sends_body && chunked && hop.body_eof) {
    buffers[count++] = asio::buffer(std::string_view("0\r\n\r\n"));
  }
  // The socket takes a head (and a small body) at once, mostly: written
  // without a wait, it costs no trip through the event loop.
  const auto pieces = std::span(buffers.data(), count);
  error_code ec;
  const std::size_t taken = connection.socket.send(pieces, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) ec = {};
  if (!ec && taken < asio::buffer_size(pieces)) {
    beast::buffers_suffix<decltype(pieces)> rest(pieces);
    rest.consume(taken);
    co_await asio::async_write(connection.socket, rest, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (interrupted(hop)) {
    stopped(hop, false);
    co_return Ending::Close;
  }
  if (ec) {
    fail(hop, false, "Send failure: " + ec.message());
    co_return whole_body ? Ending::Retryable : Ending::Close;
  }
  if (whole_body) co_return std::nullopt;

  std::uint64_t sent = r.first_chunk.size();
  std::string chunk;
  for (;;) {
    if (r.framing == UpstreamBodyFraming::Known && sent == r.known_length) break;
    if (!co_await readBody(hop, chunk)) co_return Ending::Close;
    if (interrupted(hop)) {
      stopped(hop, false);
      co_return Ending::Close;
    }
    if (r.framing == UpstreamBodyFraming::Known) {
      if (chunk.empty() || chunk.size() > r.known_length - sent) {
        hop.outcome.kind = DirectHopOutcome::RequestBodyFailed;
        hop.outcome.failure = chunk.empty() ? "the body ended before its declared length"
                                            : "the body is longer than its declared length";
        co_return Ending::Close;
      }
      co_await asio::async_write(connection.socket, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    } else if (chunk.empty()) {
      co_await asio::async_write(connection.socket, asio::buffer(std::string_view("0\r\n\r\n")),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      std::array<asio::const_buffer, 3> framed = {
          asio::buffer(size_line, std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size())),
          asio::buffer(chunk), asio::buffer(std::string_view("\r\n"))};
      co_await asio::async_write(connection.socket, framed, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (interrupted(hop)) {
      stopped(hop, false);
      co_return Ending::Close;
    }
    if (ec) {
      fail(hop, false, "Send failure: " + ec.message());
      co_return Ending::Close;
    }
    if (chunk.empty()) {
      hop.body_eof = sent == r.first_chunk.size();
      break;
    }
    sent += chunk.size();
  }
  co_return std::nullopt;
}

// Reads the answer into the outcome.
asio::awaitable<Ending> receive(Hop& hop, UpstreamConnection& connection) {
  Http1ResponseParser& parser = connection.parser;
  parser.reset(hop.request.method == "HEAD");
  std::string& input = connection.input;
  if (input.size() < kReadSize) input.resize(kReadSize);
  connection.begin = connection.end = 0;
  DirectHopOutcome& outcome = hop.outcome;
  bool eof = false;
  for (;;) {
    const auto step = eof ? parser.finish()
                          : parser.next(std::string_view(input.data() + connection.begin, connection.end - connection.begin));
    connection.begin += step.consumed;
    switch (step.event) {
      case Http1ResponseParser::Event::Head: {
        outcome.status = parser.status();
        // The parser is left a kept set, with room, for the connection's next answer.
        outcome.headers = takeSpareHeaders();
        std::swap(outcome.headers, parser.headers());
        // Interim answers never come here; 101 and numbers of more or fewer
        // than three digits do, and end the exchange.
        if (outcome.status < 200 || outcome.status > 999) {
          outcome.kind = DirectHopOutcome::BadStatus;
          co_return Ending::Close;
        }
        continue;
      }
      case Http1ResponseParser::Event::Body:
        if ((!outcome.body.started() && !outcome.body.start(outcome.headers, parser.contentLength())) ||
            !outcome.body.take(step.body)) {
          outcome.kind = DirectHopOutcome::BodyFailed;
          co_return Ending::Close;
        }
        continue;
      case Http1ResponseParser::Event::Done:
        outcome.kind = DirectHopOutcome::Complete;
        // Bytes after the answer belong to nothing that was asked.
        co_return parser.keepAlive() && connection.begin == connection.end ? Ending::Keep : Ending::Close;
      case Http1ResponseParser::Event::Error:
        if (!parser.started()) {
          fail(hop, false, parser.error());
          co_return Ending::Retryable;
        }
        fail(hop, parser.headComplete(), parser.error());
        co_return Ending::Close;
      case Http1ResponseParser::Event::NeedMore:
        break;
    }
    // Keep what was not parsed at the front, and room after it.
    if (connection.begin == connection.end) {
      connection.begin = connection.end = 0;
    } else if (connection.end == input.size() && connection.begin > 0) {
      std::memmove(input.data(), input.data() + connection.begin, connection.end - connection.begin);
      connection.end -= connection.begin;
      connection.begin = 0;
    }
    if (connection.end == input.size()) {
      if (input.size() >= kMaxReadBuffer) {
        fail(hop, parser.headComplete(), "response head too large");
        co_return Ending::Close;
      }
      input.resize(std::min(kMaxReadBuffer, 2 * input.size()));
    }
    error_code ec;
    const std::size_t n = co_await connection.socket.async_read_some(
        asio::buffer(input.data() + connection.end, input.size() - connection.end),
        asio::redirect_error(asio::use_awaitable, ec));
    if (interrupted(hop)) {
      stopped(hop, parser.headComplete());
      co_return Ending::Close;
    }
    if (ec == asio::error::eof) {
      eof = true;
      continue;
    }
    if (ec) {
      const bool nothing_yet = !parser.started() && connection.end == connection.begin;
      fail(hop, parser.headComplete(), "Recv failure: " + ec.message());
      co_return nothing_yet ? Ending::Retryable : Ending::Close;
    }
    connection.end += n;
  }
}

}  // namespace

std::optional<DirectHopTarget> directHopTarget(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  std::size_t authority_end = 0;
  while (authority_end < rest.size() && rest[authority_end] != '/' && rest[authority_end] != '?' &&
         rest[authority_end] != '#') {
    ++authority_end;
  }
  if (authority_end == rest.size()) authority_end = std::string_view::npos;
  const std::string_view authority = rest.substr(0, authority_end);
  DirectHopTarget target;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (char c : authority.substr(1, close - 1)) {
      if (!isIpv6Char(c)) return std::nullopt;
    }
    target.host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    target.host = authority.substr(0, colon);
    if (target.host.empty()) return std::nullopt;
    for (char c : target.host) {
      if (!isNameChar(c)) return std::nullopt;  // credentials ("@"), escapes, anything curl would refuse or convert
    }
    if (colon != std::string_view::npos) port = authority.substr(colon);
  }
  if (!port.empty()) {
    if (port.front() != ':') return std::nullopt;
    port.remove_prefix(1);
    if (!port.empty()) {
      unsigned value = 0;
      auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535 ||
          port.size() > 5) {
        return std::nullopt;
      }
      target.port = static_cast<std::uint16_t>(value);
    }
  }
  if (authority_end != std::string_view::npos) {
    std::string_view path_and_query = rest.substr(authority_end);
    path_and_query = path_and_query.substr(0, path_and_query.find('#'));
    for (char c : path_and_query) {
      if (c <= ' ' || c >= 0x7f) return std::nullopt;
    }
    target.target = path_and_query;
  }
  return target;
}

bool DirectHopInterrupt::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool DirectHopInterrupt::interrupted() const {
  std::lock_guard lock(mutex_);
  return cancelled_ || timed_out_;
}

bool DirectHopInterrupt::attach(tcp::socket* socket) {
  std::lock_guard lock(mutex_);
  if (cancelled_ || timed_out_) return false;
  socket_ = socket;
  return true;
}

bool DirectHopInterrupt::attach(asio::steady_timer* timer) {
  std::lock_guard lock(mutex_);
  if (cancelled_ || timed_out_) return false;
  timer_ = timer;
  return true;
}

void DirectHopInterrupt::detach() {
  std::lock_guard lock(mutex_);
  socket_ = nullptr;
  timer_ = nullptr;
}

void DirectHopInterrupt::interrupt(bool* flag) {
  std::lock_guard lock(mutex_);
  *flag = true;
  if (timer_ != nullptr) timer_->cancel();
  if (socket_ == nullptr) return;
  // Cancelling ends what the hop waits for now; shutting the socket down
  // also what it was about to start.
  error_code ignored;
  socket_->cancel(ignored);
  ::shutdown(socket_->native_handle(), SHUT_RDWR);
}

asio::awaitable<void> runDirectHop(const DirectHopRequest& request, std::shared_ptr<DirectHopInterrupt> interrupt,
                                   DirectHopOutcome& outcome) {
  const auto executor = co_await asio::this_coro::executor;
  UpstreamConnectionPool& pool = UpstreamConnectionPool::of(executor);
  outcome.body.setLimit(request.max_body);
  outcome.body.setDecode(!request.headers->has("Accept-Encoding"));
  Hop hop{request, *interrupt, outcome, Clock::now(),
          request.with_body && request.framing != UpstreamBodyFraming::None && request.method != "HEAD",
          request.body_eof};

  std::optional<asio::steady_timer> deadline;
  if (request.deadline) {
    deadline.emplace(executor, *request.deadline);
    deadline->async_wait([interrupt](error_code ec) {
      if (!ec) interrupt->expire();
    });
  }
  struct CancelTimer {
    std::optional<asio::steady_timer>& timer;
    ~CancelTimer() {
      if (timer) timer->cancel();
    }
  } cancel_timer{deadline};

  // Names are case-insensitive: one pool entry whatever their spelling.
  std::string key(request.target.host);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  key += ':';
  appendNumber(key, request.target.port);
  for (int attempt = 0;; ++attempt) {
    auto connection = attempt == 0 ? pool.take(key) : nullptr;
    const bool reused = connection != nullptr;
    if (!connection) {
      connection = co_await connect(hop, pool, key);
      if (!connection) co_return;
    }
    if (!interrupt->attach(&connection->socket)) {
      stopped(hop, false);
      co_return;
    }
    auto ending = co_await send(hop, *connection);
    if (!ending) ending = co_await receive(hop, *connection);
    interrupt->detach();
    // A kept connection the server closed just as it was reused fails
    // before any answer: curl sends such a request again, and so do we.
    // Only a request whose whole body is at hand can go a second time.
    const bool replayable = !hop.sends_body || hop.body_eof;
    if (*ending == Ending::Retryable && reused && replayable && attempt == 0 && !interrupted(hop)) {
      outcome = DirectHopOutcome{};
      outcome.body.setLimit(request.max_body);
      outcome.body.setDecode(!request.headers->has("Accept-Encoding"));
      continue;
    }
    if (*ending == Ending::Keep && !interrupted(hop)) pool.put(std::move(connection));
    co_return;
  }
}

}  // namespace zk::http
