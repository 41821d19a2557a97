#include "http/h1/http1_connection.hpp"
#include "http/token_char.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <span>
#include <type_traits>

#include "common/thread_store.hpp"
#include "http/client_gone.hpp"
#include "http/field_value.hpp"
#include "http/handler_slot.hpp"
#include "http/codec/content_sniff.hpp"
#include "http/codec/http_date.hpp"
#include "http/codec/request_target.hpp"
#include "http/h1/departure_sweep.hpp"
#include "http/h1/input_buffer.hpp"
#include "http/h1/request_parser.hpp"
#include "http/server/connection_deadlines.hpp"
#include "http/server/connection_memory.hpp"
#include "http/server_memory.hpp"
#include "http/server/server_log.hpp"
#include "http/server/tls_stream.hpp"
#include "http/status_text.hpp"

namespace zk::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kWriteBuffer = 16 * 1024;      // response bytes gathered before they are written
constexpr std::uint64_t kMaxDrain = 256 * 1024;      // unread request body discarded to keep the connection
constexpr std::size_t kFileChunk = 64 * 1024;        // file bytes per write where sendfile cannot be used
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr int kRunLimit = 16;                        // requests served in a row before others on the thread get a turn
constexpr std::size_t kSpareExchanges = 256;         // a thread's request storage kept for reuse
constexpr std::size_t kSpareBufferLimit = 64 * 1024;  // larger response buffers are freed when their request ends
// A plain connection quiet this long between requests gives up its coroutine
// while it waits (see park); a busy one keeps it, which is cheaper per request.
constexpr auto kParkAfter = std::chrono::milliseconds(500);
constexpr std::size_t kParked = static_cast<std::size_t>(-1);  // readSome's result when it parks
// A parked connection's readability wait with its handler, in Asio's form
// (measured with Boost 1.74).
constexpr std::size_t kParkedWaitSize = 128;
// Busy connections of a thread that may wait with a read buffer of their own
// (see readSome); beyond them a busy connection waits without one, so that a
// crowd of them holds at most this many buffers.
constexpr std::size_t kBufferedWaitsPerThread = 256;
thread_local std::size_t buffered_waits = 0;
// Counts one such wait for as long as it lasts. A wait ended by a context's
// destruction may end on another thread, whose count it is not.
struct BufferedWait {
  std::size_t* counter = &buffered_waits;
  BufferedWait() { ++*counter; }
  ~BufferedWait() {
    if (counter == &buffered_waits) --*counter;
  }
  BufferedWait(const BufferedWait&) = delete;
  BufferedWait& operator=(const BufferedWait&) = delete;
};

template <class Stream>
constexpr bool kPlainSocket = std::is_same_v<Stream, tcp::socket>;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated `list` holds `token` (case-insensitive).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (equalsIgnoreCase(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A header field of a response; a name that is no token is dropped and line
// breaks in a value become blanks, so a value can never start a new field.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (!isToken(name)) return;
  value = trim(value);
  // One resize for the line: a head has a dozen of them.
  const std::size_t start = out.size();
  out.resize(start + name.size() + value.size() + 4);
  char* p = out.data() + start;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  std::memcpy(p, value.data(), value.size());
  // A line break in a value would start a header of the peer's choosing.
  if (hasFieldBreak(value)) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (p[i] == '\r' || p[i] == '\n') p[i] = ' ';
    }
  }
  p += value.size();
  *p++ = '\r';
  *p = '\n';
}

void appendStatusLine(std::string& out, bool http10, int status) {
  out.append(http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  std::string_view text = statusText(status);
  if (text.empty()) {
    out.append("status code ").append(std::to_string(status));
  } else {
    out.append(text);
  }
  out.append("\r\n");
}

void appendChunk(std::string& out, std::string_view data) {
  char size[20];
  auto end = std::to_chars(size, size + sizeof size, data.size(), 16).ptr;
  out.append(size, end).append("\r\n").append(data).append("\r\n");
}

std::optional<std::uint64_t> parseLength(std::string_view text) {
  text = trim(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A refusal the server answers itself before any handler runs.
struct Refusal {
  int status;
  std::string body;
};

Refusal badRequest(std::string_view why = {}) {
  std::string body = "400 Bad Request";
  if (!why.empty()) body.append(": ").append(why);
  return Refusal{400, std::move(body)};
}

// "OPTIONS *" asks about the server itself: it answers with nothing.
asio::awaitable<void> answerServerOptions(ResponseWriter& w, Request&) {
  w.headers().set("Content-Length", "0");
  co_await w.write_head(200);
}

template <class Stream>
class Http1Connection : public std::enable_shared_from_this<Http1Connection<Stream>> {
 public:
  Http1Connection(Stream stream, std::shared_ptr<const ConnectionSettings> settings, std::string remote_address,
                  bool tls)
      : stream_(std::move(stream)),
        settings_(std::move(settings)),
        remote_address_(std::move(remote_address)),
        tls_(tls),
        in_(RequestParser::kHeadLimit + kReadChunk),
        deadlines_(stream_.get_executor()) {}

  ~Http1Connection() { recycleExchange(); }

  // `self` keeps the connection alive while it is served.
  asio::awaitable<void> run(std::shared_ptr<Http1Connection> self) {
    if constexpr (kPlainSocket<Stream>) {
      // Reads and writes are tried at once and waited for only when the
      // socket is not ready.
      error_code ignored;
      stream_.non_blocking(true, ignored);
    }
    deadlines_.start(self, [this] { cancelIo(); });
    return serve(std::move(self), false);
  }

 private:
  // Serves requests until the connection ends or, on a plain socket, waits
  // for its next request (see park).
  asio::awaitable<void> serve(std::shared_ptr<Http1Connection> self, bool resumed) {
    bool parked = false;
    try {
      parked = co_await serveRequests(resumed);
    } catch (const std::exception& e) {
      if (!routineFailure()) logServerError("http: error serving " + remote_address_ + ": " + e.what());
    }
    if (parked) {
      park(std::move(self));
      co_return;
    }
    try {
      co_await closeGracefully();
    } catch (const std::exception&) {
      // The peer went away meanwhile: nothing left to end politely.
    }
    deadlines_.stop();
    error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_);
    if (write_failed_ || deadlines_.writeExpired()) {
      // What a stalled reader has not taken would otherwise stay queued in
      // the kernel, trickling out for minutes: reset instead.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    socket.close(ignored);
  }

  // Waits for the next request without a coroutine, once the connection
  // has been quiet for kParkAfter (see readSome): the coroutine that served
  // the last request has ended, and a new one starts once the socket is
  // readable. A connection waiting between requests then holds only itself,
  // the readability wait and its deadline timer's wait, not coroutine frames,
  // all three in its own object. For MemoryReturn it is closed meanwhile (the
  // coroutine's end counts as the close, the next coroutine as an open): when
  // a burst of connections goes quiet, what their requests used is handed
  // back as when a burst closes.
  void park(std::shared_ptr<Http1Connection> self) {
    if constexpr (kPlainSocket<Stream>) {
      stream_.async_wait(tcp::socket::wait_read, inSlot(parked_wait_, [self = std::move(self)](error_code ec) mutable {
        Http1Connection& c = *self;
        c.parked_read_.reset();
        c.parked_error_ = ec;
        auto executor = c.stream_.get_executor();
        auto memory_return = c.settings_->memory_return;
        if (memory_return) memory_return->opened();
        auto resumed = c.serve(std::move(self), true);
        asio::co_spawn(executor, std::move(resumed), [memory_return](const std::exception_ptr&) {
          if (memory_return) memory_return->closed();
        });
      }));
    }
  }

  enum class Framing { kLength, kChunked, kUntilClose, kNone };

  // One request and its response. Its storage is reused by the thread's
  // next request (see takeExchange), so its containers keep their capacity.
  struct Exchange {
    Request request;
    std::optional<RequestParser> parser;
    // The request target taken apart; its strings trade storage with the request's.
    RequestTarget target;
    bool head_request = false;
    bool http10 = false;
    bool expect_continue = false;
    bool continue_sent = false;
    bool body_discarded = false;  // the response began before the body was read: it was drained or given up
    bool body_failed = false;  // the body broke off or was malformed
    int body_refusal = 0;      // 400 or 408 when the client broke the body off or malformed it, 413
                               // when keeping it would take the server past what it may hold
    ServerMemory::Charge kept;  // body bytes the handler's layers keep (BodyReader::hold)

    Headers headers;  // open until write_head
    Headers scratch;  // what headers() hands out once the head is written
    bool head_written = false;
    int status = 0;
    bool head_sent = false;  // the head is in `pending` or already on the wire
    Framing framing = Framing::kNone;
    std::optional<std::uint64_t> declared_length;
    std::uint64_t body_seen = 0;  // body bytes the handler gave
    std::uint64_t body_sent = 0;  // body bytes that go on the wire
    std::string held_body;        // body bytes written before the head was sent, unframed
    std::string pending;          // head and framed body bytes not yet written

    bool body_apart = false;      // held_body follows `pending` on the wire as it is
    bool close_after = false;

    std::shared_ptr<ClientGone> client_gone;  // the request's, signalled when the client leaves; kept for the next
    bool handler_running = false;
    bool departure_watched = false;  // the watch for the client's departure was armed

    bool bodyAllowed() const { return !head_request && statusHasBody(status); }

    // Ready for a new request.
    void begin() {
      parser.emplace(request.method, request.target, request.headers);
    }
    // The request is over: back to a fresh state, keeping the storage worth keeping.
    void recycle() {
      parser.reset();
      request.scheme.clear();
      request.authority.clear();
      request.path.clear();
      request.raw_path.clear();
      request.raw_query.clear();
      request.has_query = false;
      request.host.clear();
      request.headers.clear();
      request.body = nullptr;
      request.client_gone.reset();
      request.attributes.clear();
      head_request = http10 = expect_continue = continue_sent = false;
      body_discarded = body_failed = false;
      body_refusal = 0;
      kept.set(0);
      headers.clear();
      scratch.clear();
      head_written = false;
      status = 0;
      head_sent = false;
      framing = Framing::kNone;
      declared_length.reset();
      body_seen = body_sent = 0;
      if (held_body.capacity() > kSpareBufferLimit) std::string().swap(held_body);
      if (pending.capacity() > kSpareBufferLimit) std::string().swap(pending);
      held_body.clear();
      pending.clear();
      body_apart = false;
      close_after = false;
      handler_running = departure_watched = false;
    }
  };

  // The thread's spare request storage; nullptr while the thread exits.
  static std::vector<std::unique_ptr<Exchange>>* spareExchanges() {
    return threadStore<std::vector<std::unique_ptr<Exchange>>>();
  }

  // Storage for the next request, a spare one of the thread's when there is one.
  void takeExchange() {
    auto* spare = spareExchanges();
    if (spare == nullptr || spare->empty()) {
      exchange_ = std::make_unique<Exchange>();
    } else {
      exchange_ = std::move(spare->back());
      spare->pop_back();
    }
    exchange_->begin();
  }

  // The request is over: its storage goes back to the thread, so that a
  // connection waiting for its next request holds none.
  void recycleExchange() {
    if (!exchange_) return;
    exchange_->recycle();
    auto* spare = spareExchanges();
    if (spare != nullptr && spare->size() < kSpareExchanges) spare->push_back(std::move(exchange_));
    exchange_.reset();
  }

  class Body : public BodyReader {
   public:
    explicit Body(Http1Connection& c) : c_(c) {}
    asio::awaitable<std::size_t> read_some(std::span<char> buffer) override { return c_.readBody(buffer); }
    void hold(std::size_t bytes) override { c_.holdBody(bytes); }
    std::optional<std::uint64_t> content_length() const override {
      const RequestParser& parser = *c_.exchange_->parser;
      if (parser.chunked()) return std::nullopt;
      auto length = parser.content_length();
      return length ? *length : 0;
    }

   private:
    Http1Connection& c_;
  };

  class Writer : public ResponseWriter {
   public:
    explicit Writer(Http1Connection& c) : c_(c) {}
    Headers& headers() override {
      Exchange& x = *c_.exchange_;
      return x.head_written ? x.scratch : x.headers;
    }
    asio::awaitable<void> write_head(int status) override { return c_.writeHead(status); }
    asio::awaitable<void> write(std::string_view data) override { return c_.writeBody(data); }
    asio::awaitable<void> send_file(int fd, std::uint64_t offset, std::uint64_t length) override {
      return c_.sendFile(fd, offset, length);
    }
    bool head_written() const override { return c_.exchange_->head_written; }
    int status() const override { return c_.exchange_->status; }

   private:
    Http1Connection& c_;
  };

  // ---- requests ----

  // True when the connection waits for its next request parked (see park);
  // `resumed`: that wait has ended.
  asio::awaitable<bool> serveRequests(bool resumed) {
    // The first request's time starts with the connection.
    if (!resumed) deadlines_.setReadDeadline(ConnectionDeadlines::after(settings_->read_timeout));
    int run = 0;
    for (bool first = !resumed;; first = false) {
      recycleExchange();
      if (in_.empty()) {
        if (resumed) {
          resumed = false;
          if (parked_error_) failRead(parked_error_);
          more_ready_ = true;
        } else {
          if (!first) {
            // Idle between requests: the same limit as for a request.
            deadlines_.setReadDeadline(ConnectionDeadlines::after(settings_->read_timeout));
          }
          // A busy plain connection keeps a small buffer: its next request is
          // read straight into it (see readSome).
          in_.release(kPlainSocket<Stream> && answered_ >= 2 ? kReadChunk : 0);
          run = 0;
        }
        std::size_t n = co_await readSome(true);
        if (n == kParked) co_return true;
        if (n == 0) co_return false;
      } else if (++run >= kRunLimit) {
        // Pipelined requests answered without waiting: let the thread's other connections have a turn.
        run = 0;
        in_.keep();
        co_await asio::post(stream_.get_executor(), asio::use_awaitable);
      }
      // A request's time starts with its first byte.
      if (!first) deadlines_.setReadDeadline(ConnectionDeadlines::after(settings_->read_timeout));
      if (!co_await serveOne()) co_return false;
      if (answered_ < 2) ++answered_;
    }
  }

  // Reads, answers and finishes one request; false when the connection ends.
  asio::awaitable<bool> serveOne() {
    takeExchange();
    Exchange& x = *exchange_;
    for (;;) {
      error_code ec;
      // The parser may take the request line before the rest of the head is in.
      std::string_view data = in_.data();
      in_.consume(x.parser->putHead(asio::const_buffer(data.data(), data.size()), ec));
      if (!ec) break;
      if (ec == beast::http::error::need_more) {
        if (co_await readSome() == 0) co_return false;  // the client left mid-head
        continue;
      }
      // (Named: GCC 12 mishandles temporaries that live across co_await.)
      Refusal refusal = ec == beast::http::error::header_limit
                            ? Refusal{431, "431 Request Header Fields Too Large"}
                            : badRequest();
      co_await refuse(refusal);
      co_return false;
    }
    // What follows the head (body bytes, a pipelined request) must outlive the handler's waits.
    in_.keep();
    // The response's time starts once the head is in.
    deadlines_.setWriteDeadline(ConnectionDeadlines::after(settings_->write_timeout));

    Request& request = x.request;
    std::optional<Refusal> refusal = buildRequest(x, request);
    if (refusal) {
      co_await refuse(*refusal);
      co_return false;
    }
    Body body(*this);
    Writer writer(*this);
    request.body = &body;
    // The last request's, when nothing holds it any more: an allocation less.
    if (!x.client_gone || x.client_gone.use_count() != 1 || !x.client_gone->rearm()) {
      x.client_gone = ClientGone::create();
    }
    request.client_gone = x.client_gone;
    bool server_options = request.method == "OPTIONS" && request.target == "*";

    std::exception_ptr failure;
    x.handler_running = true;
    watchDeparture();
    try {
      if (server_options) {
        co_await answerServerOptions(writer, request);
      } else {
        co_await settings_->handler(writer, request);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    x.handler_running = false;
    x.kept.set(0);  // what the handler kept went with it
    stopWatchingDeparture();
    if (failure) co_return co_await recoverFrom(failure);
    if (x.body_refusal != 0 && !x.head_sent) {
      co_await refuse(bodyRefusal(x));
      co_return false;
    }
    co_await finishResponse();
    if (x.body_failed) x.close_after = true;
    linger_ = x.close_after;
    co_return !x.close_after;
  }

  // Fills `request` from the parsed head; a refusal when the head cannot be served.
  std::optional<Refusal> buildRequest(Exchange& x, Request& request) {
    RequestParser& parser = *x.parser;
    // The parser wrote the method, the target and the header fields into the request.
    request.protocol = parser.version() == 10 ? Protocol::HTTP10 : Protocol::HTTP11;
    request.remote_address.assign(remote_address_);
    request.tls = tls_;
    x.http10 = parser.version() == 10;
    x.head_request = request.method == "HEAD";
    x.close_after = !parser.keep_alive();

    RequestTarget& target = x.target;
    if (!parseRequestTarget(parser.target(), request.method == "CONNECT", target)) return badRequest();
    request.scheme.swap(target.scheme);
    request.authority.swap(target.authority);
    request.path.swap(target.path);
    request.raw_path.swap(target.raw_path);
    request.raw_query.swap(target.raw_query);
    request.has_query = target.has_query;
    const Headers& headers = request.headers;

    std::optional<std::string_view> host;
    for (const HeaderField& f : headers) {
      if (!equalsIgnoreCase(f.name, "Host")) continue;
      if (host) return badRequest("too many Host headers");
      host = f.value;
    }
    if (!host && !x.http10 && request.method != "CONNECT") return badRequest("missing required Host header");
    if (host && !isValidHost(*host)) return badRequest("malformed Host header");
    request.host.assign(!request.authority.empty() ? std::string_view(request.authority) : host.value_or(""));

    // One framing only, and only one this server decodes: anything else could
    // be read differently by a proxy in front (request smuggling).
    auto codings = headers.values("Transfer-Encoding");
    if (!codings.empty()) {
      // HTTP/1.0 has no transfer codings: such a framing is a faulty one.
      if (x.http10 || headers.has("Content-Length")) return badRequest();
      if (codings.size() != 1 || !equalsIgnoreCase(trim(codings[0]), "chunked") || !parser.chunked()) {
        return Refusal{501, "Unsupported transfer encoding"};
      }
    }

    if (auto expect = headers.get("Expect")) {
      if (!equalsIgnoreCase(trim(*expect), "100-continue")) return Refusal{417, ""};
      x.expect_continue = !x.http10 && !parser.is_done();
    }
    return std::nullopt;
  }

  // The answer to a request whose body the client broke off or malformed: it
  // replaces whatever the handler made of the failure.
  static Refusal bodyRefusal(const Exchange& x) {
    if (x.body_refusal == 408) return Refusal{408, "408 Request Timeout"};
    if (x.body_refusal == 413) return Refusal{413, "413 Request Entity Too Large"};
    return badRequest("malformed or incomplete request body");
  }

  // Answers a request the server refuses, and closes.
  asio::awaitable<void> refuse(const Refusal& refusal) {
    std::string out;
    appendStatusLine(out, false, refusal.status);
    out.append("Content-Type: text/plain; charset=utf-8\r\n");
    out.append("Content-Length: ").append(std::to_string(refusal.body.size())).append("\r\n");
    out.append("Connection: close\r\n");
    out.append("Date: ").append(currentHttpDate()).append("\r\n\r\n");
    out.append(refusal.body);
    deadlines_.setWriteDeadline(ConnectionDeadlines::after(settings_->write_timeout));
    co_await send(asio::buffer(out));
    linger_ = true;
  }

  // After a handler threw: a 500 when nothing was written yet, else the
  // connection ends. Failures of the connection itself are not news.
  asio::awaitable<bool> recoverFrom(const std::exception_ptr& failure) {
    Exchange& x = *exchange_;
    if (x.body_refusal != 0 && !x.head_sent) {
      co_await refuse(bodyRefusal(x));
      co_return false;
    }
    if (routineFailure() || x.body_failed) co_return false;
    logServerError("http: exception serving " + remote_address_ + ": " + describe(failure));
    if (x.head_written) co_return false;
    static constexpr std::string_view kBody = "500 Internal Server Error";
    x.headers.clear();
    x.headers.set("Content-Type", "text/plain; charset=utf-8");
    x.headers.set("Content-Length", std::to_string(kBody.size()));
    x.close_after = true;
    setHead(500);
    co_await writeBody(kBody);
    co_await finishResponse();
    linger_ = true;
    co_return false;
  }

  // ---- the request body ----

  asio::awaitable<std::size_t> readBody(std::span<char> out) {
    Exchange& x = *exchange_;
    if (out.empty()) co_return 0;
    // Reading on would see the body end early: the rest went elsewhere.
    if (x.body_discarded) {
      throw system_error(make_error_code(boost::system::errc::operation_not_permitted),
                         "request body read after the response began");
    }
    if (x.parser->is_done()) co_return 0;
    std::size_t n = co_await pullBody(out);
    watchDeparture();
    co_return n;
  }

  // A layer keeps `bytes` more of the body: counted in what all connections
  // hold together, or the request is refused (413) and the connection ends.
  void holdBody(std::size_t bytes) {
    Exchange& x = *exchange_;
    if (x.kept.grow(bytes)) return;
    if (x.body_refusal == 0) x.body_refusal = 413;
    throw system_error(asio::error::no_buffer_space);
  }

  asio::awaitable<std::size_t> pullBody(std::span<char> out) {
    Exchange& x = *exchange_;
    if (x.expect_continue && !x.continue_sent && !x.head_sent) {
      x.continue_sent = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await send(asio::buffer(kContinue));
    }
    error_code failure;
    try {
      co_return co_await decodeBody(out);
    } catch (const system_error& e) {
      failure = e.code();
    }
    // A body that is malformed, ends early or does not arrive in time is the
    // client's fault, whatever the handler makes of the failure; a connection
    // that broke is nobody's to answer.
    if (x.body_refusal == 0) {
      if (deadlines_.readExpired()) {
        x.body_refusal = 408;
      } else if (failure.category() == make_error_code(beast::http::error::partial_message).category()) {
        x.body_refusal = 400;
      }
    }
    throw system_error(failure);
  }

  asio::awaitable<std::size_t> decodeBody(std::span<char> out) {
    Exchange& x = *exchange_;
    for (;;) {
      if (x.parser->is_done()) co_return 0;
      if (in_.size() == 0 && !x.parser->chunked()) {
        // A sized body with nothing buffered: read straight into the caller's buffer.
        auto left = x.parser->content_length_remaining().value_or(0);
        std::span<char> target = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left)));
        std::size_t n = co_await readInto(asio::buffer(target.data(), target.size()));
        if (n == 0) failBody(beast::http::error::partial_message);
        error_code ec;
        auto step = x.parser->putBody(std::string_view(target.data(), n), target, ec);
        if (ec) failBody(ec);
        co_return step.produced;
      }
      if (in_.size() == 0) {
        std::size_t n = co_await readSome();
        if (n == 0) failBody(beast::http::error::partial_message);
      }
      error_code ec;
      auto step = x.parser->putBody(in_.data(), out, ec);
      in_.consume(step.consumed);
      if (ec) failBody(ec);
      if (step.produced > 0) {
        in_.keep();  // the rest outlives the caller's next wait
        co_return step.produced;
      }
      if (step.consumed == 0 && !x.parser->is_done()) {
        std::size_t n = co_await readSome();
        if (n == 0) failBody(beast::http::error::partial_message);
      }
    }
  }

  [[noreturn]] void failBody(error_code ec) {
    exchange_->body_failed = true;
    read_failed_ = true;
    throw system_error(ec);
  }

  // Reads the rest of an unread body so the connection can carry the next
  // request; false when it is too large or could not be read.
  asio::awaitable<bool> drainBody() {
    Exchange& x = *exchange_;
    if (x.parser->is_done()) co_return true;
    if (x.body_failed) co_return false;
    auto left = x.parser->content_length_remaining();
    if (left && *left > kMaxDrain) co_return false;
    std::array<char, 8192> sink;
    std::uint64_t total = 0;
    try {
      while (!x.parser->is_done()) {
        total += co_await pullBody(sink);
        if (total > kMaxDrain) co_return false;
      }
    } catch (const std::exception&) {
      co_return false;
    }
    co_return true;
  }

  // ---- the response ----

  // What the handler's write_head does; the connection's own writes call it directly.
  void setHead(int status) {
    Exchange& x = *exchange_;
    if (x.head_written) return;
    if (status < 100 || status > 999) throw std::invalid_argument("invalid status code " + std::to_string(status));
    x.head_written = true;
    x.status = status;
    if (auto length = x.headers.get("Content-Length")) {
      x.declared_length = parseLength(*length);
      if (!x.declared_length) {
        logServerError("http: invalid Content-Length of \"" + std::string(*length) + "\"");
        x.headers.remove("Content-Length");
      }
    }
  }

  asio::awaitable<void> writeHead(int status) {
    setHead(status);
    co_return;
  }

  asio::awaitable<void> writeBody(std::string_view data) {
    Exchange& x = *exchange_;
    setHead(200);
    x.body_seen += data.size();
    if (data.empty() || !x.bodyAllowed()) co_return;
    if (x.declared_length) {
      // Bytes beyond the declared length would be read as the next response.
      data = data.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), *x.declared_length - x.body_sent)));
      if (data.empty()) co_return;
    }
    x.body_sent += data.size();
    if (!x.head_sent) {
      if (x.held_body.size() + data.size() <= kWriteBuffer) {
        x.held_body.append(data);
        co_return;
      }
      beginResponse();
      if (!x.parser->is_done()) co_await settleRequestBody();
      composeHead(false, data);
    }
    if (x.framing == Framing::kChunked) {
      if (x.pending.size() + data.size() + 32 <= kWriteBuffer) {
        appendChunk(x.pending, data);
        co_return;
      }
      char size[20];
      auto end = std::to_chars(size, size + sizeof size, data.size(), 16).ptr;
      std::string_view size_text(size, static_cast<std::size_t>(end - size));
      std::array<asio::const_buffer, 5> buffers{asio::buffer(x.pending), asio::buffer(size_text),
                                                asio::buffer("\r\n", 2), asio::buffer(data), asio::buffer("\r\n", 2)};
      std::size_t sent = 0;
      if (!sendNow(buffers, sent)) co_await sendRest(buffers, sent);
      x.pending.clear();
      co_return;
    }
    if (x.pending.size() + data.size() <= kWriteBuffer) {
      x.pending.append(data);
      co_return;
    }
    std::array<asio::const_buffer, 2> buffers{asio::buffer(x.pending), asio::buffer(data)};
    std::size_t sent = 0;
    if (!sendNow(buffers, sent)) co_await sendRest(buffers, sent);
    x.pending.clear();
  }

  asio::awaitable<void> sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
    Exchange& x = *exchange_;
    setHead(200);
    x.body_seen += length;
    if (length == 0 || !x.bodyAllowed()) co_return;
    if (x.declared_length) length = std::min(length, *x.declared_length - x.body_sent);
    if (length == 0) co_return;
    x.body_sent += length;
    if (!x.head_sent) {
      std::string sample;
      if (needsSniffing(x)) sample = readSample(fd, offset, length);
      beginResponse();
      if (!x.parser->is_done()) co_await settleRequestBody();
      composeHead(false, sample);
    }
    if (x.framing == Framing::kChunked) {
      char size[20];
      auto end = std::to_chars(size, size + sizeof size, length, 16).ptr;
      x.pending.append(size, end).append("\r\n");
    }
    if (!x.pending.empty()) {
      // The head waits in the kernel for the file's first bytes, so that
      // both leave in one segment rather than the head alone.
      std::size_t sent = 0;
      if (!sendNow(asio::buffer(x.pending), sent, MSG_MORE)) co_await sendRest(asio::buffer(x.pending), sent);
      x.pending.clear();
    }
    co_await transmitFile(fd, offset, length);
    if (x.framing == Framing::kChunked) x.pending.append("\r\n");
  }

  // Writes what remains once the handler has returned.
  asio::awaitable<void> finishResponse() {
    Exchange& x = *exchange_;
    setHead(200);
    if (!x.head_sent) {
      beginResponse();
      if (!x.parser->is_done()) co_await settleRequestBody();
      composeHead(true);
    } else if (x.framing == Framing::kChunked) {
      x.pending.append("0\r\n\r\n");
    }
    if (x.body_apart) {
      // A short answer: head and body leave together, in one write.
      std::array<asio::const_buffer, 2> buffers{asio::buffer(x.pending), asio::buffer(x.held_body)};
      std::size_t sent = 0;
      if (!sendNow(buffers, sent)) co_await sendRest(buffers, sent);
      x.pending.clear();
      x.held_body.clear();
    } else if (!x.pending.empty()) {
      std::size_t sent = 0;
      if (!sendNow(asio::buffer(x.pending), sent)) co_await sendRest(asio::buffer(x.pending), sent);
      x.pending.clear();
    }
    // A body shorter than its declared length leaves the client waiting for
    // the rest: only closing tells it the response ended.
    if (x.declared_length && x.bodyAllowed() && x.body_sent < *x.declared_length) x.close_after = true;
  }

  // Without a Content-Type the first body bytes tell what the body is.
  static bool needsSniffing(const Exchange& x) {
    return x.bodyAllowed() && !x.headers.has("Content-Type") && !x.headers.has("Content-Encoding");
  }

  static std::string readSample(int fd, std::uint64_t offset, std::uint64_t length) {
    std::string sample(static_cast<std::size_t>(std::min<std::uint64_t>(length, kSniffLength)), '\0');
    ssize_t n = ::pread(fd, sample.data(), sample.size(), static_cast<off_t>(offset));
    sample.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return sample;
  }

  // The response begins: its head is about to be composed.
  void beginResponse() {
    Exchange& x = *exchange_;
    // The handler's answer to a broken body is not sent: the refusal is.
    if (x.body_refusal != 0) throw system_error(make_error_code(boost::system::errc::operation_canceled));
    x.head_sent = true;
  }

  // Read what is left of the request body before the response: clients that
  // send their whole request before they read would otherwise stall against
  // a response they do not read yet.
  asio::awaitable<void> settleRequestBody() {
    Exchange& x = *exchange_;
    if (x.parser->is_done()) co_return;
    x.body_discarded = true;
    if (x.expect_continue && !x.continue_sent) {
      x.close_after = true;  // the client still waits to send its body; its next bytes are unknown
    } else if (!co_await drainBody()) {
      x.close_after = true;
    }
  }

  // Decides the framing and puts the head, and the body written so far, into
  // `pending` (a complete short body stays in held_body, sent after it).
  // `complete`: the handler has returned, so the body's length is known.
  // `upcoming`: body bytes about to follow those held.
  void composeHead(bool complete, std::string_view upcoming = {}) {
    Exchange& x = *exchange_;
    if (x.body_failed || read_failed_ || deadlines_.readExpired()) x.close_after = true;

    const Headers& headers = x.headers;
    std::optional<std::uint64_t> add_length;
    if (x.declared_length) {
      x.framing = x.bodyAllowed() ? Framing::kLength : Framing::kNone;
    } else if (complete) {
      x.framing = x.bodyAllowed() ? Framing::kLength : Framing::kNone;
      if (x.bodyAllowed()) {
        add_length = x.held_body.size();
      } else if (x.head_request && statusHasBody(x.status) && x.body_seen > 0) {
        add_length = x.body_seen;  // what a GET would have carried
      }
    } else if (!x.bodyAllowed()) {
      x.framing = Framing::kNone;
    } else if (!x.http10) {
      x.framing = Framing::kChunked;
    } else {
      x.framing = Framing::kUntilClose;
      x.close_after = true;
    }
    auto connection = headers.get("Connection");
    if (connection && hasToken(*connection, "close")) x.close_after = true;
    bool keep_alive_10 = x.http10 && !x.close_after;
    if (keep_alive_10 && x.framing != Framing::kLength && x.framing != Framing::kNone) x.close_after = true;

    std::string& out = x.pending;
    out.reserve(256 + x.held_body.size());
    appendStatusLine(out, x.http10, x.status);
    for (const HeaderField& field : headers) {
      if (equalsIgnoreCase(field.name, "Transfer-Encoding")) continue;
      if (equalsIgnoreCase(field.name, "Connection") && (x.close_after || keep_alive_10)) continue;
      appendField(out, field.name, field.value);
    }
    if (add_length) out.append("Content-Length: ").append(std::to_string(*add_length)).append("\r\n");
    if (x.framing == Framing::kChunked) out.append("Transfer-Encoding: chunked\r\n");
    if (x.close_after && !x.http10) out.append("Connection: close\r\n");
    if (keep_alive_10 && !x.close_after) out.append("Connection: keep-alive\r\n");
    if (!headers.has("Date")) out.append("Date: ").append(currentHttpDate()).append("\r\n");
    if (needsSniffing(x) && x.held_body.size() + upcoming.size() > 0) {
      std::string sample = x.held_body.substr(0, kSniffLength);
      sample.append(upcoming.substr(0, kSniffLength - sample.size()));
      out.append("Content-Type: ").append(sniffContentType(sample)).append("\r\n");
    }
    out.append("\r\n");
    if (!x.held_body.empty()) {
      if (x.framing == Framing::kChunked) {
        appendChunk(out, x.held_body);
      } else if (x.framing != Framing::kNone && complete) {
        x.body_apart = true;
        return;
      } else if (x.framing != Framing::kNone) {
        out.append(x.held_body);
      }
      x.held_body.clear();
    }
    if (complete && x.framing == Framing::kChunked) out.append("0\r\n\r\n");
  }

  // ---- the wire ----

  // Reads more request bytes into in_; 0 at the end of the stream. On a
  // plain socket it waits for readability first unless the last read filled
  // its buffer (more may be waiting), then reads what is there without
  // waiting, into the thread's buffer when nothing is held: the caller
  // parses them before it next waits, or keeps them (InputBuffer::keep).
  //
  // `between_requests`: nothing of a request is in yet. A plain connection
  // that then stays quiet for kParkAfter stops waiting here and returns
  // kParked, with its wait in parked_read_ under the read time limit: the
  // caller parks it.
  asio::awaitable<std::size_t> readSome(bool between_requests = false) {
    if constexpr (kPlainSocket<Stream>) {
      for (;;) {
        if (!more_ready_) {
          if (read_failed_) throw system_error(asio::error::not_connected);
          // Bytes held in the thread's buffer (part of a head, of a chunk
          // line) become the connection's own before it waits: meanwhile the
          // thread's other connections read into that buffer.
          in_.keep();
          auto pending = deadlines_.beginRead();
          error_code ec;
          if (between_requests && answered_ == 1) {
            // A connection's first wait parks at once: connections opened
            // in a burst (a page's, or a crowd's) that then wait for long
            // give up what their requests used one by one, instead of all
            // holding it at once for kParkAfter. A busy one pays one more
            // coroutine, once.
            parked_read_.emplace(std::move(pending));
            co_return kParked;
          }
          if (between_requests) {
            // A busy connection reads its next request into its own small
            // buffer as it arrives: after a read that emptied the socket the
            // reactor queues this read without a system call, where a
            // readability wait re-arms the socket in epoll every time.
            const bool buffered = answered_ >= 2 && buffered_waits < kBufferedWaitsPerThread;
            if (!buffered) in_.release();
            deadlines_.setIdleDeadline(ConnectionDeadlines::Clock::now() + kParkAfter);
            auto idle = deadlines_.beginIdle();
            std::span<char> room;
            std::size_t n = 0;
            if (buffered) {
              room = in_.room(kReadChunk, false);
              BufferedWait counted;
              n = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
            } else {
              co_await stream_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            }
            if (ec && deadlines_.idleExpired() && !deadlines_.readExpired()) {
              in_.release();
              parked_read_.emplace(std::move(pending));
              co_return kParked;
            }
            if (buffered) co_return landed(ec, n, room.size());
          } else {
            co_await stream_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
          }
          if (ec) failRead(ec);
        }
        std::span<char> room = in_.room(kReadChunk);
        if (room.empty()) throw system_error(beast::http::error::buffer_overflow);
        if (read_failed_) throw system_error(asio::error::not_connected);
        error_code ec;
        std::size_t n = stream_.read_some(asio::buffer(room.data(), room.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
          more_ready_ = false;
          continue;
        }
        co_return landed(ec, n, room.size());
      }
    } else {
      // The read waits with its buffer: it cannot be the thread's.
      std::span<char> room = in_.room(kReadChunk, false);
      if (room.empty()) throw system_error(beast::http::error::buffer_overflow);
      std::size_t n = co_await readInto(asio::buffer(room.data(), room.size()));
      in_.commit(n);
      co_return n;
    }
  }

  // What a read of up to `asked` bytes brought: 0 at the end of the stream,
  // else the bytes, now in in_.
  std::size_t landed(error_code ec, std::size_t n, std::size_t asked) {
    if (ec == asio::error::eof) return 0;
    if (ec) failRead(ec);
    more_ready_ = n == asked;
    in_.commit(n);
    return n;
  }

  [[noreturn]] void failRead(error_code ec) {
    read_failed_ = true;
    if (deadlines_.readExpired()) throw system_error(asio::error::timed_out);
    stream_failed_ = true;
    throw system_error(ec);
  }

  asio::awaitable<std::size_t> readInto(asio::mutable_buffer buffer) {
    if (read_failed_) throw system_error(asio::error::not_connected);
    auto pending = deadlines_.beginRead();
    error_code ec;
    std::size_t n = co_await stream_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) failRead(ec);
    co_return n;
  }

  template <class Buffers>
  asio::awaitable<void> send(const Buffers& buffers) {
    if (write_failed_) throw system_error(asio::error::not_connected);
    auto pending = deadlines_.beginWrite();
    error_code ec;
    co_await asio::async_write(stream_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) failWrite(ec);
  }

  // Writes what a plain socket takes at once, without waiting; false when
  // some of `buffers` remains (`sent` tells how much went), to be sent with
  // sendRest. Over other streams nothing is written here.
  template <class Buffers>
  bool sendNow(const Buffers& buffers, std::size_t& sent, int flags = 0) {
    sent = 0;
    if (write_failed_) throw system_error(asio::error::not_connected);
    if constexpr (kPlainSocket<Stream>) {
      error_code ec;
      sent = stream_.send(buffers, flags, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
        sent = 0;
        return false;
      }
      if (ec) failWrite(ec);
      return sent == asio::buffer_size(buffers);
    } else {
      (void)buffers;
      (void)flags;
      return false;
    }
  }

  template <class Buffers>
  asio::awaitable<void> sendRest(const Buffers& buffers, std::size_t sent) {
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(sent);
    co_await send(rest);
  }

  [[noreturn]] void failWrite(error_code ec) {
    write_failed_ = true;
    if (deadlines_.writeExpired()) throw system_error(asio::error::timed_out);
    throw system_error(ec);
  }

  // File bytes to the peer: sendfile(2) on a plain socket (the kernel copies
  // them), read and written through the stream otherwise.
  asio::awaitable<void> transmitFile(int fd, std::uint64_t offset, std::uint64_t length) {
    if (write_failed_) throw system_error(asio::error::not_connected);
    if constexpr (kPlainSocket<Stream>) {
      error_code ec;
      if (!stream_.native_non_blocking()) stream_.native_non_blocking(true, ec);
      if (ec) failWrite(ec);
      auto position = static_cast<off_t>(offset);
      while (length > 0) {
        auto pending = deadlines_.beginWrite();
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
        ssize_t n = ::sendfile(stream_.native_handle(), fd, &position, piece);
        if (n > 0) {
          length -= static_cast<std::uint64_t>(n);
          continue;
        }
        if (n == 0) throw std::runtime_error("sendfile: file ended before the bytes to send");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          co_await stream_.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) failWrite(ec);
          continue;
        }
        int code = errno;
        if (code == EBADF || code == EINVAL || code == EIO || code == EOVERFLOW || code == ESPIPE) {
          // The file, not the peer, failed: a handler's problem.
          throw system_error(error_code(code, boost::system::system_category()), "sendfile");
        }
        failWrite(error_code(code, boost::system::system_category()));
      }
    } else {
      std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(length, kFileChunk)), '\0');
      while (length > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk.size()));
        ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw system_error(error_code(errno, boost::system::system_category()), "pread");
        if (n == 0) throw std::runtime_error("pread: file ended before the bytes to send");
        co_await send(asio::buffer(chunk.data(), static_cast<std::size_t>(n)));
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
      }
    }
  }

  // How the server ends a connection whose stream is still sound: over TLS a
  // close_notify first, so the client can tell the end from a cut; then,
  // after a response, the lingering close. A connection whose writes failed
  // or stalled is reset instead.
  asio::awaitable<void> closeGracefully() {
    if (write_failed_ || deadlines_.writeExpired() || stream_failed_) co_return;
    if constexpr (!kPlainSocket<Stream>) co_await sendCloseNotify();
    if (linger_) co_await lingeringClose();
  }

  // Sends the TLS close_notify, within the write time limit. Only ours: the
  // client's answer to it is not awaited, as it is of no use to the server.
  asio::awaitable<void> sendCloseNotify() {
    SSL* ssl = stream_.native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    deadlines_.setWriteDeadline(ConnectionDeadlines::after(settings_->write_timeout));
    auto pending = deadlines_.beginWrite();
    error_code ec;
    co_await stream_.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) failWrite(ec);
  }

  // Closing right after the last response would make the kernel answer any
  // unread request bytes with a reset, which can destroy the response before
  // the client read it: shut down the sending side and discard what still
  // comes for a moment first. (Over TLS the session has ended by now: what
  // comes is discarded as raw bytes.)
  asio::awaitable<void> lingeringClose() {
    auto& socket = beast::get_lowest_layer(stream_);
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    deadlines_.setReadDeadline(std::min(ConnectionDeadlines::Clock::now() + kLingerTime,
                                        ConnectionDeadlines::after(settings_->read_timeout)));
    std::array<char, kReadChunk> sink;
    std::uint64_t discarded = 0;
    while (discarded <= kMaxDrain) {
      auto pending = deadlines_.beginRead();
      std::size_t n = co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) break;
      discarded += n;
    }
  }

  // ---- the client's departure ----

  // While the handler works on a request whose body is all in, a client that
  // closes or resets its connection is made known through client_gone, so
  // that work done only for it can stop. Only the socket's readiness is
  // watched, nothing is read: the connection's own reads stay undisturbed.
  // Armed once the handler has waited a little (DepartureSweep): one that
  // answers soon, as most do, costs neither.
  void watchDeparture() {
    Exchange& x = *exchange_;
    if (x.departure_watched || !x.handler_running || !x.parser->is_done()) return;
    x.departure_watched = true;
    if (!sweep_) sweep_ = DepartureSweep::of(beast::get_lowest_layer(stream_).get_executor());
    if (*sweep_ != nullptr) {
      (*sweep_)->add(departure_link_);
      return;
    }
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), generation = watch_generation_] {
      if (generation == self->watch_generation_) self->awaitDeparture(generation);
    });
  }

  // The sweep's call: linked, the connection is alive and its handler runs.
  static void armDepartureWatch(void* connection) {
    auto* self = static_cast<Http1Connection*>(connection);
    self->awaitDeparture(self->watch_generation_);
  }

  void awaitDeparture(std::uint64_t generation) {
    // Bytes already in are a pipelined request: the client is still there.
    if (in_.size() != 0 || read_failed_) return;
    auto& socket = beast::get_lowest_layer(stream_);
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;  // the client sends on (its next request, a TLS record): it is there
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // The reactor reports readiness by edges: waiting is sound only after
      // the peek found nothing.
      watching_ = true;
      socket.async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), generation](error_code ec) {
        if (generation != self->watch_generation_) return;
        self->watching_ = false;
        if (!ec) self->awaitDeparture(generation);
      });
      return;
    }
    // The end of the stream, or a reset.
    exchange_->client_gone->signal();
  }

  // The handler returned. Nothing else waits on the socket then, so
  // cancelling its operations only ends the watch.
  void stopWatchingDeparture() {
    departure_link_.unlink();
    ++watch_generation_;
    if (!watching_) return;
    watching_ = false;
    error_code ignored;
    beast::get_lowest_layer(stream_).cancel(ignored);
  }

  void cancelIo() {
    error_code ignored;
    beast::get_lowest_layer(stream_).cancel(ignored);
  }

  bool routineFailure() const {
    return read_failed_ || write_failed_ || deadlines_.readExpired() || deadlines_.writeExpired();
  }

  Stream stream_;
  std::shared_ptr<const ConnectionSettings> settings_;
  std::string remote_address_;
  bool tls_;
  InputBuffer in_;
  bool more_ready_ = true;  // the last read filled its buffer (or none was made yet): read before waiting
  std::uint8_t answered_ = 0;  // requests answered, counted up to two (see readSome)
  std::optional<ConnectionDeadlines::Pending> parked_read_;  // the parked wait, under the read time limit
  error_code parked_error_;                                 // how it ended
  HandlerSlot<kParkedWaitSize> parked_wait_;                // where that wait is kept
  ConnectionDeadlines deadlines_;
  std::unique_ptr<Exchange> exchange_;
  bool read_failed_ = false;
  bool stream_failed_ = false;  // a read failed other than by the time limit: the stream's state is unknown
  bool write_failed_ = false;
  bool linger_ = false;
  std::uint64_t watch_generation_ = 0;  // a watch of another generation belongs to a finished handler
  bool watching_ = false;               // a wait for the client's departure is pending
  std::optional<DepartureSweep*> sweep_;  // the io_context's, once looked up (null: none)
  // Last: unlinked before anything else of the connection goes.
  DepartureSweep::Link departure_link_{this, &armDepartureWatch};
};

}  // namespace

template <class Stream>
asio::awaitable<void> serveHttp1(Stream stream, std::shared_ptr<const ConnectionSettings> settings,
                                 std::string remote_address, bool tls) {
  // Not a coroutine itself: a connection waiting for its next request holds one frame less.
  auto connection = makeConnection<Http1Connection<Stream>>(std::move(stream), std::move(settings),
                                                            std::move(remote_address), tls);
  Http1Connection<Stream>* raw = connection.get();
  return raw->run(std::move(connection));
}

template asio::awaitable<void> serveHttp1<tcp::socket>(tcp::socket, std::shared_ptr<const ConnectionSettings>,
                                                       std::string, bool);
template asio::awaitable<void> serveHttp1<TlsStream>(TlsStream, std::shared_ptr<const ConnectionSettings>, std::string,
                                                    bool);

}  // namespace zk::http
