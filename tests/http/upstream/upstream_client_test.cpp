/*
 * Runs fetchUpstream against servers on the loopback address and checks both ends: the result the
 * caller gets and the requests the server recorded. TestServer parses requests and answers by a
 * script, while ScriptedHttpServer sends raw bytes, for answers that are broken or held open. A
 * test calls fetch, which has a new io_context for each call, or puts several calls on one
 * io_context through runOn or spawnFetch, because kept connections and the proxy settings belong
 * to the io_context. The fixture clears the proxy variables before a test's body runs, so that
 * calls go straight to the test's servers.
 */
#include "http/upstream/upstream_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <utility>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/client_gone.hpp"
#include "http/codec/gzip.hpp"
#include "http/scoped_memory_limit.hpp"
#include "http/upstream/proxy_environment.hpp"
#include "http/upstream/upstream_transfer.hpp"
#include "http/upstream/upstream_connection_pool.hpp"
#include "http/upstream/upstream_multi.hpp"
#include "support/scripted_http_server.hpp"

namespace zk::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// What the test server received.
struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  int connection = 0;  // which accepted connection it came on (1, 2, ...)

  // Gives the first field of that name, in any letter case. An absent header is nullopt and one
  // sent without a value is "", a difference the test with X-Empty relies on.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (equalsIgnoreCase(n, name)) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> headerNames() const {
    std::vector<std::string> names;
    // Repeated names stay in the list, so a header sent twice shows up as a mismatch when the
    // names are compared.
    for (const auto& h : headers) names.push_back(h.first);
    return names;
  }
};

// What the test server answers.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited for asynchronously
  bool never = false;                  // keep the request without ever answering
  // Counts the requests of the server's whole life, this one included, over all connections. With
  // 200, the first 199 requests wait and the 200th releases them; 0 and 1 mean no waiting.
  std::size_t after_requests = 0;      // answer only once this many requests have arrived
  std::string version = "HTTP/1.1";    // of the status line
  bool close_after = false;            // close the connection after the answer, without saying so
  bool drop = false;                   // close the connection instead of answering
};

// A self-signed certificate and key for "localhost".
void useSelfSignedCertificate(asio::ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero: 2 stands for X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  // Issuer and subject are the same name and the certificate is signed with its own key, so no
  // trusted authority vouches for it and a client that verifies must refuse it.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  // The context takes its own references to the certificate and the key, which is why both can be
  // freed right after.
  SSL_CTX_use_certificate(ctx.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// A small HTTP/1.1 server on its own thread that records every request and
// answers as its script says; with TLS on a self-signed certificate.
class TestServer {
 public:
  using Script = std::function<Reply(const Seen&)>;

  explicit TestServer(Script script, bool tls = false) : script_(std::move(script)), acceptor_(io_) {
    if (tls) {
      tls_.emplace(asio::ssl::context::tls_server);
      useSelfSignedCertificate(*tls_);
    }
    // Port 0 lets the system choose a free port. The socket is listening, and port_ is set, before
    // the thread starts: a test can connect as soon as the constructor returns, and port() reads a
    // value that no longer changes.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread calls run(), which would return at once if the io_context had no
    // work.
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    // stop() makes run() return even while sessions wait, such as on the one-hour timer of a reply
    // that never comes. The join must follow before any member is destroyed, since the coroutines
    // on that thread use them.
    io_.stop();
    thread_.join();
  }

  std::string origin() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  int openConnections() const { return open_.load(); }
  int heads() const { return heads_.load(); }
  std::vector<Seen> seen() const {
    // Returns a copy made under the lock, because the server's thread may append to the list while
    // a test looks at it.
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      // Connections are numbered from 1 in the order they are accepted, and they count even if
      // their TLS handshake fails later.
      int id = ++connections_;
      ++open_;
      // Each connection gets a coroutine of its own on the one thread, so a session that waits
      // does not keep others from being accepted or answered.
      asio::co_spawn(io_, serve(std::move(socket), id), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, int id) {
    try {
      if (tls_) {
        // The stream takes the socket over and closes it when this block is left, also by an
        // exception. The close further down then finds a socket that holds nothing; it does its
        // work for plain connections.
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await session(stream, id);
      } else {
        co_await session(socket, id);
      }
    } catch (const std::exception&) {
      // the client went away
    }
    // Closed before it stops counting as open: a test that waits for it to
    // close may count on the client seeing the end.
    boost::system::error_code ignored;
    socket.close(ignored);
    --open_;
  }

  template <typename Stream>
  asio::awaitable<void> session(Stream& stream, int id) {
    // Outlives the single request on purpose: a read may already have brought in the start of the
    // next request, which would be lost with a buffer made anew in each round.
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // Allows bodies up to 64 MiB, more than the parser's own default for requests.
      parser.body_limit(64 << 20);
      // The head is read by itself and counted before the body is awaited. That lets a test see
      // through heads() that the head has arrived while the body is still being sent.
      co_await bhttp::async_read_header(stream, buffer, parser, asio::use_awaitable);
      ++heads_;
      if (!parser.is_done()) co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
      const auto& req = parser.get();
      Seen seen{std::string(req.method_string()), std::string(req.target()), {}, req.body(), id};
      for (const auto& field : req) seen.headers.emplace_back(field.name_string(), field.value());
      // The script runs on the server's thread, and the request is recorded before anything is
      // sent. A client that holds an answer will therefore find its request in seen().
      Reply reply = script_(seen);
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      ++requests_;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      if (reply.never) {
        // Keeps the connection open and silent far beyond any time limit the tests use; as a rule
        // the client's leaving or the server's destructor ends it.
        timer.expires_after(1h);
        co_await timer.async_wait(asio::use_awaitable);
      }
      // Polls with a timer instead of blocking, because the requests it waits for are read by
      // other sessions on this same thread.
      while (requests_.load() < reply.after_requests) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (reply.delay > 0ms) {
        timer.expires_after(reply.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      // Leaves without a byte of an answer; serve() then closes the connection. The request has
      // been recorded by now, so a test can still see that it arrived.
      if (reply.drop) co_return;
      std::string raw = reply.version + " " + std::to_string(reply.status) + " Test\r\n";
      bool has_length = false;
      for (const auto& [n, v] : reply.headers) {
        raw += n + ": " + v + "\r\n";
        // A length given by the script is sent as it stands, even when it does not fit the body.
        // The HEAD test announces 100 bytes this way and sends none.
        has_length = has_length || equalsIgnoreCase(n, "Content-Length");
      }
      if (!has_length) raw += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      raw += "\r\n" + reply.body;
      co_await asio::async_write(stream, asio::buffer(raw), asio::use_awaitable);
      // Only the request and close_after decide whether the server closes. A "Connection: close"
      // that the script puts in its answer leaves the connection open on this side, so that ending
      // it is up to the client.
      if (!req.keep_alive() || reply.close_after) co_return;
    }
  }

  Script script_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> tls_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::atomic<int> open_{0};
  std::atomic<int> heads_{0};
  std::atomic<std::size_t> requests_{0};
  // Guards seen_ alone; the counters are atomic, and script_ is only called on the server's
  // thread.
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

Reply answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}
Reply ok(std::string body = "ok") { return answer(200, std::move(body)); }
Reply never() {
  Reply r;
  r.never = true;
  return r;
}
Reply redirect(int status, std::string location) { return answer(status, "", {{"Location", std::move(location)}}); }

UpstreamRequest makeRequest(std::string method, std::string url, BodyReader* body = nullptr,
                            Duration timeout = std::chrono::seconds(20)) {
  UpstreamRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  // A plain pointer: the caller keeps the reader alive until the call has ended.
  r.body = body;
  r.timeout = timeout;
  return r;
}

// Runs `task` on `io` until it completes.
template <typename T>
T runOn(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  // The result travels through `result`, since the completion handler only gets the exception.
  // Rethrown there, an exception leaves through io.run() and reaches the test that called runOn.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // An io_context that has run out of work stays stopped, and run() would return at once. The
  // restart lets a test call runOn several times on the same one, with the connections kept from
  // the calls before.
  io.restart();
  io.run();
  return std::move(*result);
}

// Starts a request on `executor`; `done` gets its result.
template <typename Executor>
void spawnFetch(Executor executor, UpstreamRequest request, std::function<void(Result<UpstreamResponse>)> done) {
  // Only queues the coroutine: nothing is sent until somebody runs the io_context. co_spawn keeps
  // the lambda, and with it the request and the callback, until the coroutine has finished. `done`
  // is called from within the coroutine and so on `executor`, which the test about each caller's
  // own executor checks.
  asio::co_spawn(
      executor,
      [request = std::move(request), done = std::move(done)]() mutable -> asio::awaitable<void> {
        done(co_await fetchUpstream(std::move(request)));
      },
      asio::detached);
}

Result<UpstreamResponse> fetch(UpstreamRequest request) {
  if (request.timeout <= Duration::zero()) request.timeout = 20s;  // a hang fails the test, not the run
  // A new io_context for each call means no connection kept from an earlier call and proxy
  // variables read afresh. Tests about reuse need runOn with an io_context of their own.
  asio::io_context io;
  return runOn(io, fetchUpstream(std::move(request)));
}

// A request body handed over in pieces; before each piece it may wait,
// asynchronously, for a condition (e.g. for the server to have seen the head).
class PiecewiseBody : public BodyReader {
 public:
  struct Piece {
    std::string data;
    std::function<bool()> wait_until;  // null: at once
  };
  explicit PiecewiseBody(std::vector<Piece> pieces, std::optional<std::uint64_t> length = std::nullopt)
      : pieces_(std::move(pieces)), length_(length) {}

  asio::awaitable<std::size_t> read_some(std::span<char> buffer) override {
    // Zero is the end of the body. An empty piece gives zero as well, so a body made of one "" is
    // empty from its first read.
    if (next_ == pieces_.size()) co_return 0;
    Piece& piece = pieces_[next_++];
    if (piece.wait_until) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Waits on a timer, not in a blocking loop, since the client sends what it already has on
      // this same thread and could not go on otherwise.
      while (!piece.wait_until()) {
        timer.expires_after(2ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    // This text is never sent: as a piece it stands for a client whose connection breaks while its
    // body is being read.
    if (piece.data == "<fail>") {
      throw boost::system::system_error(asio::error::connection_reset, "reading the client's body");
    }
    // Copies the whole piece without looking at the buffer's size, so a piece has to fit into the
    // buffer the client passes; the tests use a few bytes.
    std::copy(piece.data.begin(), piece.data.end(), buffer.begin());
    co_return piece.data.size();
  }
  // Reports what the test declared, without comparing it with the pieces. With nullopt the client
  // has to find the end by reading.
  std::optional<std::uint64_t> content_length() const override { return length_; }

 private:
  std::vector<Piece> pieces_;
  std::size_t next_ = 0;
  std::optional<std::uint64_t> length_;
};

// Sets an environment variable for one test; restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, as the pointer from getenv need not survive a
    // setenv. A variable that was unset stays apart from one that was empty, and the destructor
    // restores either state.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// No proxy from the machine's environment may interfere.
class UpstreamClient : public ::testing::Test {
 protected:
  // Set while the fixture is constructed, before the test's body, and undone when it is destroyed.
  // The pointers keep each ScopedEnv from being copied, as a copy would restore its variable a
  // second time.
  std::vector<std::unique_ptr<ScopedEnv>> env_ = [] {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    return env;
  }();
};

TEST_F(UpstreamClient, SendsExactlyTheGivenHeadersPlusFramingUserAgentAndAcceptEncoding) {
  TestServer server([](const Seen&) { return ok("fine"); });
  struct Case {
    std::string method;
    std::optional<std::string> body;            // none: no body reader
    std::optional<std::uint64_t> declared;      // the reader's declared length
    std::vector<std::string> framing;           // header names the client adds for the body
  };
  // {"a":1} is 7 bytes long: declared, it goes out with Content-Length, and undeclared with
  // Transfer-Encoding. A POST without any reader still gets a length, while GET and DELETE get no
  // framing header.
  const std::vector<Case> cases = {
      {"GET", std::nullopt, std::nullopt, {}},
      {"DELETE", std::nullopt, std::nullopt, {}},
      {"POST", std::nullopt, std::nullopt, {"Content-Length"}},
      {"POST", "{\"a\":1}", 7, {"Content-Length"}},
      {"POST", "{\"a\":1}", std::nullopt, {"Transfer-Encoding"}},
      {"PATCH", "{\"a\":1}", 7, {"Content-Length"}},
      {"PUT", "", std::nullopt, {"Content-Length"}},  // an empty body of unknown length is no body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.body ? " with body" : ""));
    std::optional<PiecewiseBody> body;
    // A reader can be read only once, so each case builds its own.
    if (c.body) body.emplace(std::vector<PiecewiseBody::Piece>{{*c.body, nullptr}}, c.declared);
    UpstreamRequest request = makeRequest(c.method, server.url("/api/v1/things?page=2"), body ? &*body : nullptr);
    request.headers.add("X-Requested-With", "Zentrik-Controller-UI-Server");
    request.headers.add("X-Forwarded-For", "10.1.2.3");
    request.headers.add("Authorization", "bearer abc");
    request.headers.add("X-Empty", "");
    auto result = fetch(request);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "fine");

    const Seen seen = server.seen().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/api/v1/things?page=2");
    EXPECT_EQ(seen.body, c.body.value_or(""));
    std::vector<std::string> expected = {"Host",          "User-Agent",      "Accept-Encoding", "X-Requested-With",
                                         "X-Forwarded-For", "Authorization", "X-Empty"};
    expected.insert(expected.end(), c.framing.begin(), c.framing.end());
    // Compares the full list in any order: a header the client added on its own, or sent twice,
    // fails here just like a missing one.
    EXPECT_THAT(seen.headerNames(), UnorderedElementsAreArray(expected));
    EXPECT_EQ(seen.header("User-Agent"), kUpstreamUserAgent);
    EXPECT_EQ(seen.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(seen.header("Authorization"), "bearer abc");
    EXPECT_EQ(seen.header("X-Empty"), "");
  }
}

TEST_F(UpstreamClient, RequestHeadersOfItsOwnReplaceTheClientDefaults) {
  TestServer server([](const Seen&) { return ok(); });
  UpstreamRequest request = makeRequest("GET", server.url("/"));
  // The names of the client's defaults are replaced, not sent beside them: header() gives the
  // first field of a name, which must be the request's own.
  request.headers.add("User-Agent", "tester/1");
  request.headers.add("Accept", "application/json");
  ASSERT_TRUE(fetch(request).ok());
  const Seen seen = server.seen().back();
  EXPECT_EQ(seen.header("User-Agent"), "tester/1");
  EXPECT_EQ(seen.header("Accept"), "application/json");
}

TEST_F(UpstreamClient, StreamsTheBodyToTheApiAsItArrives) {
  TestServer server([](const Seen&) { return ok(); });
  // The second piece is only handed over once the API has the request head:
  // a client that waited for the whole body before sending would never finish.
  PiecewiseBody body({{"first;", nullptr}, {"second;", [&server] { return server.heads() > 0; }}, {"third", nullptr}});
  auto result = fetch(makeRequest("POST", server.url("/api/v1/things"), &body));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(server.seen().back().body, "first;second;third");
  // No length was declared and the end is unknown when the head goes out, hence the chunked
  // coding.
  EXPECT_EQ(server.seen().back().header("Transfer-Encoding"), "chunked");
}

TEST_F(UpstreamClient, FailureReadingTheIncomingBodyIsAnError) {
  TestServer server([](const Seen&) { return ok(); });
  // The first piece can be read, the second throws out of read_some. The call must turn that
  // exception into an error that names the method, the URL and the side that failed.
  PiecewiseBody body({{"first;", nullptr}, {"<fail>", nullptr}});
  auto result = fetch(makeRequest("POST", server.url("/x"), &body));
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message(), StartsWith("Post \"" + server.url("/x") + "\": reading the request body"));
}

TEST_F(UpstreamClient, ReturnsStatusHeadersAndBodyOfErrorAnswers) {
  TestServer server([](const Seen&) {
    return answer(401, "{\"error\":\"nope\"}", {{"X-Query-Count", "7"}, {"Set-Cookie", "a=b"}});
  });
  auto result = fetch(makeRequest("GET", server.url("/api/v1/things")));
  // A 401 is an answer like any other: the call only fails when no usable answer came. Status,
  // headers and body are handed on for the caller to judge.
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->status, 401);
  EXPECT_EQ(result->body, "{\"error\":\"nope\"}");
  EXPECT_EQ(result->headers.get("x-query-count"), "7");
  EXPECT_EQ(result->headers.get("Set-Cookie"), "a=b");
}

TEST_F(UpstreamClient, DecodesGzipBodies) {
  const std::string json = "{\"items\":[" + std::string(5000, '1') + "]}";
  // compress() writes the zlib format, which is what "deflate" means in HTTP. compressBound gives
  // the largest size it can need; zlib_size goes in as the room available and comes back as the
  // bytes written, to which the string is then cut.
  std::string zlib_wrapped(compressBound(json.size()), '\0');
  uLongf zlib_size = zlib_wrapped.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(zlib_wrapped.data()), &zlib_size,
                     reinterpret_cast<const Bytef*>(json.data()), json.size()),
            Z_OK);
  zlib_wrapped.resize(zlib_size);
  // The text has 5012 characters, so each half has 2506. Both are packed on their own and joined,
  // and a decoder that stops after the first gzip member would return only the first half.
  const std::string half = json.substr(0, json.size() / 2);
  struct Case {
    std::string coding;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"gzip", *gzipCompress(json)},
      {"x-gzip", *gzipCompress(json)},
      {"GZip", *gzipCompress(json)},
      {"deflate", zlib_wrapped},
      {"gzip", *gzipCompress(half) + *gzipCompress(json.substr(half.size()))},  // two members
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    TestServer server([&](const Seen&) {
      return answer(200, c.body, {{"Content-Encoding", c.coding}, {"X-Query-Count", "1"}});
    });
    auto result = fetch(makeRequest("GET", server.url("/api/v1/things")));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_FALSE(result->body_error);
    EXPECT_EQ(result->body, json);
    // Both headers describe the packed bytes and would be wrong beside a decoded body, so they
    // must be gone; unrelated headers stay.
    EXPECT_FALSE(result->headers.has("Content-Encoding"));
    EXPECT_FALSE(result->headers.has("Content-Length"));
    EXPECT_TRUE(result->headers.has("X-Query-Count"));
  }
}

TEST_F(UpstreamClient, HeadDoesNotWaitForABody) {
  // The answer announces 100 bytes that never come on a connection that stays open. A client that
  // waited for them would run into its time limit.
  TestServer server([](const Seen&) { return answer(200, "", {{"Content-Length", "100"}}); });
  auto result = fetch(makeRequest("HEAD", server.url("/file")));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "");
  EXPECT_EQ(server.seen().back().method, "HEAD");
}

// /hop/N redirects to /hop/N-1 (with the given status); /hop/0 answers.
Reply redirectChain(const Seen& seen, int status = 302) {
  if (seen.target.starts_with("/hop/")) {
    // "/hop/" has five characters, so the number begins at index 5: "/hop/10" gives 10 and the
    // Location "/hop/9". The target is relative, and the client has to resolve it against the URL
    // it asked for.
    int n = std::stoi(seen.target.substr(5));
    if (n > 0) return redirect(status, "/hop/" + std::to_string(n - 1));
  }
  return ok("arrived at " + seen.target);
}

TEST_F(UpstreamClient, FollowsUpToTenRedirectsAndFailsOnTheEleventh) {
  TestServer server([](const Seen& seen) { return redirectChain(seen); });
  // From /hop/10 the tenth redirect leads to /hop/0, which answers. From /hop/11 it is the
  // eleventh that leads there, and the error names that last target, not the URL first asked for.
  auto ten = fetch(makeRequest("GET", server.url("/hop/10")));
  ASSERT_TRUE(ten.ok()) << ten.error().message();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived at /hop/0");

  auto eleven = fetch(makeRequest("GET", server.url("/hop/11")));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().message(), "Get \"" + server.url("/hop/0") + "\": stopped after 10 redirects");
}

TEST_F(UpstreamClient, RedirectsChangeMethodAndBodyByStatus) {
  struct Case {
    int status;
    bool with_body;
    std::string method_after;  // empty: the redirect itself is the answer
    std::string body_after;
  };
  // 301, 302 and 303 turn the POST into a GET without its body, while 307 and 308 keep the method.
  // Without a body that is simply a second POST; with one, the 307 itself is returned, because
  // following it would need the body again.
  const std::vector<Case> cases = {
      {301, true, "GET", ""},  {302, true, "GET", ""},  {303, true, "GET", ""},
      {307, false, "POST", ""},
      {308, false, "POST", ""},
      {307, true, "", ""},  // a streamed body cannot be sent again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.with_body ? " with body" : ""));
    TestServer server([&](const Seen& seen) { return redirectChain(seen, c.status); });
    PiecewiseBody body({{"payload", nullptr}}, 7);
    auto result = fetch(makeRequest("POST", server.url("/hop/1"), c.with_body ? &body : nullptr));
    ASSERT_TRUE(result.ok()) << result.error().message();
    auto seen = server.seen();
    if (c.method_after.empty()) {
      EXPECT_EQ(result->status, c.status);
      // One request in all: the redirect was handed back and not tried with an empty body.
      EXPECT_EQ(seen.size(), 1u);
      continue;
    }
    EXPECT_EQ(result->status, 200);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.method_after);
    EXPECT_EQ(seen[1].body, c.body_after);
  }
}

TEST_F(UpstreamClient, CredentialsFollowARedirectOnlyOnTheSameHostAndPort) {
  // Declared before `server`, whose script refers to it. `server` is destroyed first and joins its
  // thread, so the script cannot run once this one is gone.
  TestServer elsewhere([](const Seen&) { return ok(); });
  TestServer server([&](const Seen& seen) {
    if (seen.target == "/to-self") return redirect(302, "/landing");
    if (seen.target == "/to-other-port") return redirect(302, elsewhere.url("/landing"));
    if (seen.target == "/to-other-host") {
      // Leads to the same machine under another name, and to the other port as well: what counts
      // is the host as written in the URL, not the address behind it.
      return redirect(302, "http://localhost:" + std::to_string(elsewhere.port()) + "/landing");
    }
    return ok();
  });
  struct Case {
    std::string path;
    const TestServer* lands_on;
    bool keeps;
  };
  for (const Case& c : {Case{"/to-self", &server, true}, Case{"/to-other-port", &elsewhere, false},
                        Case{"/to-other-host", &elsewhere, false}}) {
    SCOPED_TRACE(c.path);
    UpstreamRequest request = makeRequest("GET", server.url(c.path));
    request.headers.add("Authorization", "bearer secret");
    request.headers.add("Cookie", "a=b");
    request.headers.add("X-Forwarded-For", "10.0.0.1");
    ASSERT_TRUE(fetch(request).ok());
    // The landing request is looked up on the server it should have reached; a call that ended
    // elsewhere shows a different target or none.
    const Seen seen = c.lands_on->seen().back();
    EXPECT_EQ(seen.target, "/landing");
    EXPECT_EQ(seen.header("Authorization").has_value(), c.keeps);
    EXPECT_EQ(seen.header("Cookie").has_value(), c.keeps);
    // Ordinary headers go along wherever the redirect leads; only Authorization and Cookie depend
    // on the target.
    EXPECT_EQ(seen.header("X-Forwarded-For"), "10.0.0.1");
  }
}

TEST_F(UpstreamClient, ConnectionRefusedNamesMethodAndUrl) {
  // The test counts on nothing listening on loopback port 1, so the connection is refused at once
  // and no time limit is involved.
  auto result = fetch(makeRequest("POST", "http://127.0.0.1:1/api/v1/x"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "Post \"http://127.0.0.1:1/api/v1/x\": Failed to connect to 127.0.0.1 port 1: Connection refused");
}

TEST_F(UpstreamClient, InvalidRequestsAreRefusedBeforeSending) {
  // One fault each: a scheme other than http or https, text that is no URL, and a method with a
  // blank in it.
  const std::vector<UpstreamRequest> cases = {
      makeRequest("GET", "ftp://127.0.0.1/x"),
      makeRequest("GET", "not a url"),
      makeRequest("GE T", "http://127.0.0.1:1/"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    EXPECT_FALSE(fetch(c).ok());
  }
  UpstreamRequest injected = makeRequest("GET", "http://127.0.0.1:1/");
  // Sent as it stands, the value would end its own field and add a second header that the caller
  // never set.
  injected.headers.add("X-A", "b\r\nX-Injected: 1");
  auto result = fetch(injected);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message(), HasSubstr("invalid header field X-A"));
  // Every byte that would end a field, wherever it is in a value, and names that are no token.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"X-B", "0123456789abcdef\n"}, {"X-C", std::string("01234567\0", 9)}, {"X-D", "\r"},
      {"X E", "v"},                  {"X:F", "v"},                         {"", "v"},
  };
  // The value of X-C is built with an explicit length of 9, as the string would otherwise end
  // before its NUL byte. The last three cases have a harmless value and a bad name: with a blank,
  // with a colon, and empty.
  for (const auto& [name, value] : fields) {
    SCOPED_TRACE(name);
    UpstreamRequest bad = makeRequest("GET", "http://127.0.0.1:1/");
    bad.headers.add(name, value);
    auto refused = fetch(bad);
    ASSERT_FALSE(refused.ok());
    // The message is checked because the port has no listener: a call that went as far as
    // connecting would fail too, but with another text.
    EXPECT_THAT(refused.error().message(), HasSubstr("invalid header field " + name));
  }
}

TEST_F(UpstreamClient, TimeLimitEndsARequestTheApiNeverAnswers) {
  TestServer server([](const Seen&) { return never(); });
  // The server has read the request and stays silent, so nothing but the call's own limit of 200
  // ms can end it.
  auto result = fetch(makeRequest("GET", server.url("/slow"), nullptr, 200ms));
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message(), StartsWith("Get \"" + server.url("/slow") + "\": "));
  EXPECT_THAT(result.error().message(), HasSubstr("timed out"));
}

TEST_F(UpstreamClient, ManySlowRequestsRunAtOnceOnOneThread) {
  // The server holds every answer until it has all the requests: only a
  // client that keeps all of them in flight on its one thread can finish.
  constexpr std::size_t kRequests = 200;
  TestServer server([](const Seen&) {
    Reply r = ok("slow");
    r.delay = 50ms;
    // Every session passes this gate only when request number 200 is in, and the delay starts
    // after it. A client that sent its requests in turn, or in smaller groups, would stay stuck at
    // the first group until the time limit.
    r.after_requests = kRequests;
    return r;
  });
  asio::io_context io;
  std::size_t succeeded = 0;
  std::vector<std::string> errors;
  for (std::size_t i = 0; i < kRequests; ++i) {
    UpstreamRequest request = makeRequest("GET", server.url("/api/v1/things/" + std::to_string(i)), nullptr, 60s);
    // The callbacks all run inside io.run() on this thread, so the counter and the error list need
    // no lock.
    spawnFetch(io.get_executor(), std::move(request), [&](Result<UpstreamResponse> r) {
      if (!r.ok()) {
        errors.push_back(r.error().message());
      } else if (r->status == 200 && r->body == "slow") {
        ++succeeded;
      }
    });
  }
  io.run();
  EXPECT_EQ(succeeded, kRequests);
  EXPECT_THAT(errors, ::testing::IsEmpty());
  EXPECT_EQ(server.seen().size(), kRequests);
}

TEST_F(UpstreamClient, ReusesConnectionsOnTheSameIoContext) {
  TestServer server([](const Seen&) { return ok(); });
  asio::io_context io;
  // The calls run one after the other on one io_context, each starting when the last has its
  // answer. The closure is a temporary that lasts to the end of the full expression, and therefore
  // through runOn, so the coroutine's captures stay valid.
  auto statuses = runOn(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (int i = 0; i < 5; ++i) {
      auto r = co_await fetchUpstream(makeRequest("GET", server.url("/n/" + std::to_string(i)), nullptr, 20s));
      out.push_back(r.ok() ? r->status : -1);
    }
    co_return out;
  }());
  EXPECT_EQ(statuses, std::vector<int>(5, 200));
  EXPECT_EQ(server.seen().size(), 5u);
  // Five requests over one accepted connection: each call after the first found the one before it
  // kept.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(UpstreamClient, VerifiesCertificatesUnlessToldNotTo) {
  TestServer server([](const Seen&) { return ok("secure"); }, /*tls=*/true);
  // Verification is on unless a request says otherwise, and the self-signed certificate has to
  // fail it. The server still counts the connection, since it is accepted before the handshake.
  auto verified = fetch(makeRequest("GET", server.url("/x")));
  ASSERT_FALSE(verified.ok());
  EXPECT_THAT(verified.error().message(), StartsWith("Get \"" + server.url("/x") + "\": "));

  asio::io_context io;
  auto bodies = runOn(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      UpstreamRequest request = makeRequest("GET", server.url("/x"));
      request.insecure_tls = true;
      auto r = co_await fetchUpstream(std::move(request));
      out.push_back(r.ok() ? r->body : r.error().message());
    }
    co_return out;
  }());
  EXPECT_EQ(bodies, std::vector<std::string>(3, "secure"));
  // Unverified connections are never reused: one per request (plus the refused one).
  EXPECT_EQ(server.connections(), 1 + 3);
}

TEST_F(UpstreamClient, ProxiesFromTheEnvironmentApply) {
  TestServer proxy([](const Seen&) { return answer(403, "proxy"); });
  TestServer api([](const Seen&) { return ok("direct"); });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string api_host = "127.0.0.1:" + std::to_string(api.port());
  struct Case {
    const char* variable;
    std::string url;
    std::string proxy_sees;  // method and target at the proxy
  };
  // For an http URL the proxy is asked for the full URL; for https it gets a CONNECT with host and
  // port only. The proxy refuses with 403, so the API's port is never contacted, and it does not
  // matter that it speaks no TLS.
  const std::vector<Case> cases = {
      {"HTTP_PROXY", api.url("/a"), "GET " + api.url("/a")},
      {"http_proxy", api.url("/b"), "GET " + api.url("/b")},
      {"HTTPS_PROXY", "https://" + api_host + "/c", "CONNECT " + api_host},
      {"https_proxy", "https://" + api_host + "/d", "CONNECT " + api_host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    ScopedEnv env(c.variable, proxy_url);
    const std::size_t before = proxy.seen().size();
    auto result = fetch(makeRequest("GET", c.url));
    // Counts the proxy's requests before reading the last one, which might otherwise be left from
    // an earlier case.
    ASSERT_EQ(proxy.seen().size(), before + 1) << "the proxy was not used";
    const Seen seen = proxy.seen().back();
    EXPECT_EQ(seen.method + " " + seen.target, c.proxy_sees);
    // Over http the 403 comes back as an ordinary answer with the proxy's body. For CONNECT the
    // call may fail instead, so the body is only compared when there is one.
    if (result.ok()) {
      EXPECT_EQ(result->body, "proxy");
    }
  }

  for (const char* no_proxy : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(no_proxy);
    ScopedEnv env("HTTP_PROXY", proxy_url);
    // HTTP_PROXY stays set, so the answer "direct" can only come from the exception for this host.
    // Both spellings of the variable must work.
    ScopedEnv bypass(no_proxy, "127.0.0.1");
    auto result = fetch(makeRequest("GET", api.url("/e")));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->body, "direct");
  }
}

TEST_F(UpstreamClient, ProxyVariablesAreReadOnceWithCurlsPrecedence) {
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string http;   // proxy for an http URL
    std::string https;  // for an https URL
    std::string no_proxy;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "", "", ""},
      {"lower case first", {{"http_proxy", "http://l:1"}, {"HTTP_PROXY", "http://u:1"}}, "http://l:1", "", ""},
      {"upper-case http outside CGI", {{"HTTP_PROXY", "http://u:1"}}, "http://u:1", "", ""},
      {"upper-case http ignored in CGI", {{"HTTP_PROXY", "http://u:1"}, {"REQUEST_METHOD", "GET"}}, "", "", ""},
      {"https, either case", {{"HTTPS_PROXY", "http://s:1"}}, "", "http://s:1", ""},
      {"https lower case first", {{"https_proxy", "http://l:2"}, {"HTTPS_PROXY", "http://u:2"}}, "", "http://l:2", ""},
      {"all_proxy for the rest", {{"https_proxy", "http://s:1"}, {"ALL_PROXY", "http://a:1"}}, "http://a:1",
       "http://s:1", ""},
      {"all_proxy lower case first", {{"all_proxy", "http://l:3"}, {"ALL_PROXY", "http://u:3"}}, "http://l:3",
       "http://l:3", ""},
      {"empty counts as unset", {{"http_proxy", ""}, {"HTTP_PROXY", "http://u:1"}, {"all_proxy", ""}},
       "http://u:1", "", ""},
      {"no_proxy lower case first", {{"no_proxy", "a.example"}, {"NO_PROXY", "b.example"}}, "", "", "a.example"},
      {"NO_PROXY", {{"NO_PROXY", "b.example"}}, "", "", "b.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the variable that marks a CGI process before the case sets its own values. `env` is
    // declared later and so undone first, after which this one restores what the test program
    // started with.
    ScopedEnv no_cgi("REQUEST_METHOD", std::nullopt);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    const ProxyEnvironment proxies = ProxyEnvironment::read();
    EXPECT_EQ(proxies.proxyFor("http"), c.http);
    EXPECT_EQ(proxies.proxyFor("https"), c.https);
    EXPECT_EQ(proxies.no_proxy, c.no_proxy);
  }

  // The io_context's client reads them when it starts: a later change does
  // not reach its calls.
  TestServer proxy([](const Seen&) { return answer(403, "proxy"); });
  TestServer api([](const Seen&) { return ok("direct"); });
  asio::io_context io;
  auto bodies = runOn(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto first = co_await fetchUpstream(makeRequest("GET", api.url("/first")));
    out.push_back(first.ok() ? first->body : first.error().message());
    // Set while the coroutine runs, after the first call has started the client of this
    // io_context. A client that read the variables for each call would send the second one to the
    // proxy and return its 403 body.
    ScopedEnv later("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
    auto second = co_await fetchUpstream(makeRequest("GET", api.url("/second")));
    out.push_back(second.ok() ? second->body : second.error().message());
    co_return out;
  }());
  EXPECT_EQ(bodies, (std::vector<std::string>{"direct", "direct"}));
  EXPECT_TRUE(proxy.seen().empty());
}

// Nothing one call set may reach the next call on the same thread.
TEST_F(UpstreamClient, NoOptionOfOneCallReachesTheNextOnTheSameThread) {
  const std::string json = "{\"items\":[" + std::string(3000, '7') + "]}";
  const std::string packed = *gzipCompress(json);
  TestServer server([&](const Seen& seen) {
    if (seen.target.starts_with("/slow")) {
      Reply r = ok("slow");
      r.delay = 400ms;
      return r;
    }
    if (seen.target.starts_with("/gzip")) return answer(200, packed, {{"Content-Encoding", "gzip"}});
    return ok(seen.method == "HEAD" ? "" : "plain");
  });
  TestServer tls_server([](const Seen&) { return ok("secure"); }, /*tls=*/true);

  // A call with every option set, then a plain GET: what the plain GET
  // sends and gets must be that of a first call.
  struct Case {
    std::string name;
    std::function<UpstreamRequest()> loaded;
  };
  // Lives outside the lambdas because the requests they build point at it. Each lambda puts a
  // fresh reader in place when it is called, just before its request is sent.
  std::optional<PiecewiseBody> body;
  const std::vector<Case> cases = {
      {"POST with a declared body and own headers",
       [&] {
         body.emplace(std::vector<PiecewiseBody::Piece>{{"payload", nullptr}}, 7);
         UpstreamRequest r = makeRequest("POST", server.url("/loaded"), &*body);
         r.headers.add("User-Agent", "tester/1");
         r.headers.add("Accept-Encoding", "identity");
         r.headers.add("Content-Type", "text/plain");
         r.headers.add("X-Extra", "1");
         return r;
       }},
      {"chunked PATCH",
       [&] {
         body.emplace(std::vector<PiecewiseBody::Piece>{{"payload", nullptr}});
         return makeRequest("PATCH", server.url("/loaded"), &*body);
       }},
      {"HEAD", [&] { return makeRequest("HEAD", server.url("/loaded")); }},
      {"DELETE", [&] { return makeRequest("DELETE", server.url("/loaded")); }},
      {"a short time limit", [&] { return makeRequest("GET", server.url("/loaded"), nullptr, 200ms); }},
      {"its own Accept-Encoding on a gzip answer",
       [&] {
         UpstreamRequest r = makeRequest("GET", server.url("/gzip"));
         r.headers.add("Accept-Encoding", "gzip");
         return r;
       }},
      {"unverified TLS",
       [&] {
         UpstreamRequest r = makeRequest("GET", tls_server.url("/x"));
         r.insecure_tls = true;
         return r;
       }},
  };
  // One io_context for all the cases, so that anything a loaded call leaves behind also meets the
  // cases after it.
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = runOn(io, [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      auto loaded = co_await fetchUpstream(c.loaded());
      out.push_back(loaded.ok() ? std::to_string(loaded->status) : loaded.error().message());
      // The plain GET waits 400 ms for its answer: beyond the loaded call's time limit.
      auto plain = co_await fetchUpstream(makeRequest("GET", server.url("/slow")));
      out.push_back(plain.ok() ? plain->body : plain.error().message());
      auto gzip = co_await fetchUpstream(makeRequest("GET", server.url("/gzip")));
      out.push_back(gzip.ok() ? gzip->body : gzip.error().message());
      // Asks the same TLS server without insecure_tls. In the case with unverified TLS this shows
      // that neither the permission nor the connection made under it is carried over.
      auto verified = co_await fetchUpstream(makeRequest("GET", tls_server.url("/x")));
      out.push_back(verified.ok() ? verified->body : "refused");
      co_return out;
    }());
    EXPECT_EQ(outcome, (std::vector<std::string>{"200", "slow", json, "refused"}));
    // The last request recorded here is the one for /gzip, so the plain GET to /slow is the one
    // before it. The TLS requests are recorded by the other server and do not shift the count.
    const Seen plain = server.seen()[server.seen().size() - 2];
    EXPECT_EQ(plain.target, "/slow");
    EXPECT_EQ(plain.method, "GET");
    EXPECT_EQ(plain.body, "");
    // Exactly the three headers of a bare GET: a leftover Content-Type, X-Extra or framing header
    // from the loaded call would make the list too long.
    EXPECT_THAT(plain.headerNames(), UnorderedElementsAreArray(std::vector<std::string>{
                                         "Host", "User-Agent", "Accept-Encoding"}));
    EXPECT_EQ(plain.header("User-Agent"), kUpstreamUserAgent);
    EXPECT_EQ(plain.header("Accept-Encoding"), "gzip");
  }
}

// An answer whose first header line is a continuation (it starts with a
// blank) has no field to continue. curl 7.88 then reads the last field of the
// handle's previous transfer, which it has freed: a handle must not serve a
// second transfer. (Under the address sanitizer the read is caught.)
TEST_F(UpstreamClient, AContinuationLineWithNothingToContinueIsRefused) {
  TestServer server([](const Seen& seen) {
    // The header name begins with a blank and stands first, so its line directly follows the
    // status line and reads as a continuation of nothing.
    if (seen.target == "/folded") return answer(200, "folded", {{" Folded", "on"}, {"X-After", "1"}});
    return answer(200, "plain", {{"X-Last-Of-Its-Answer", std::string(40, 'v')}});
  });
  // Credentials in the URL take the call through curl.
  const std::string origin = "http://user@127.0.0.1:" + std::to_string(server.port());
  asio::io_context io;
  auto outcome = runOn(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // Good and folded answers take turns: the second "/plain" shows that a refused answer spoils
    // nothing for the next call, and the second "/folded" that the refusal holds after another
    // good one.
    for (const char* path : {"/plain", "/folded", "/plain", "/folded"}) {
      auto r = co_await fetchUpstream(makeRequest("GET", origin + path));
      out.push_back(r.ok() ? r->body : "refused");
    }
    co_return out;
  }());
  EXPECT_EQ(outcome, (std::vector<std::string>{"plain", "refused", "plain", "refused"}));
  // Each call reached the server once: a refused answer is not asked for again.
  EXPECT_EQ(server.seen().size(), 4u);
}

// curl's timer is only re-armed when it must fire sooner: a call's time limit
// still ends it whatever the calls before it left armed.
TEST_F(UpstreamClient, TimeLimitsHoldAfterManyFastCalls) {
  TestServer fast([](const Seen&) { return ok("fast"); });
  TestServer silent([](const Seen&) { return never(); });
  struct Case {
    std::string name;
    Duration fast_limit;  // of the fast calls before
    Duration limit;       // of the call the API never answers
  };
  // In the first case a timer left at 20 s must not delay the limit of 300 ms. In the second, one
  // left from a 300 ms limit comes due before the 900 ms are over, and the call must still be
  // ended after that.
  const std::vector<Case> cases = {
      {"shorter than the ones before", 20s, 300ms},
      {"longer than the ones before", 300ms, 900ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::size_t fast_ok = 0;
    std::optional<Result<UpstreamResponse>> last;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The first call's connection sets timers of its own: let them
          // pass, so that the fast calls' limit is the one left armed.
          auto first = co_await fetchUpstream(makeRequest("GET", fast.url("/f"), nullptr, c.fast_limit));
          fast_ok += first.ok() ? 1 : 0;
          asio::steady_timer pause(co_await asio::this_coro::executor, 400ms);
          co_await pause.async_wait(asio::use_awaitable);
          for (int i = 1; i < 50; ++i) {
            auto r = co_await fetchUpstream(makeRequest("GET", fast.url("/f"), nullptr, c.fast_limit));
            fast_ok += r.ok() && r->body == "fast" ? 1 : 0;
          }
          last.emplace(co_await fetchUpstream(makeRequest("GET", silent.url("/never"), nullptr, c.limit)));
        },
        asio::detached);
    // Runs in slices of 20 ms for at most 10 s, so a time limit that never fires shows up as a
    // failed check and not as a test that hangs.
    for (auto until = std::chrono::steady_clock::now() + 10s; !last && std::chrono::steady_clock::now() < until;) {
      io.run_for(20ms);
    }
    // The first call and the 49 of the loop, which starts at 1.
    EXPECT_EQ(fast_ok, 50u);
    ASSERT_TRUE(last) << "the time limit did not end the call";
    ASSERT_FALSE(last->ok());
    EXPECT_THAT(last->error().message(), HasSubstr("timed out"));
  }
}

// Decoders are kept per thread too: a body that broke off or was corrupt
// leaves nothing for the next gzip answer.
TEST_F(UpstreamClient, GzipAnswersDecodeAfterBrokenOnesOnTheSameThread) {
  std::string text;
  // The product wraps around at 32 bits and gives numbers with no short pattern. The packed text
  // therefore stays long enough to be damaged or cut well inside its data.
  for (unsigned i = 0; text.size() < 50000; ++i) text += std::to_string(i * 2654435761u) + ",";
  const std::string packed = *gzipCompress(text);
  std::string corrupt = packed;
  // Changes 64 bytes from the first third on: the gzip header and the trailer stay whole, and the
  // damage lies in the compressed data. XOR with a value other than zero alters each byte it
  // touches.
  for (std::size_t i = packed.size() / 3; i < packed.size() / 3 + 64; ++i) corrupt[i] ^= 0x5a;
  const std::string cut = packed.substr(0, packed.size() / 2);
  auto gzipAnswer = [](const std::string& body) {
    // The length is that of the bytes really sent, damaged or not. HTTP framing is thus correct in
    // all three answers, and only the decoding can fail.
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  using Scripted = test::ScriptedHttpServer;
  Scripted server([&](const std::string& target) {
    if (target == "/corrupt") return Scripted::Answer{gzipAnswer(corrupt)};
    if (target == "/cut") return Scripted::Answer{gzipAnswer(cut)};
    return Scripted::Answer{gzipAnswer(packed)};
  });
  asio::io_context io;
  auto outcome = runOn(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // A good answer follows each broken one and must decode whole; the last shows that a good one
    // leaves nothing behind either.
    for (const char* path : {"/good", "/corrupt", "/good", "/cut", "/good", "/good"}) {
      auto r = co_await fetchUpstream(makeRequest("GET", server.url() + path));
      if (!r.ok()) {
        out.push_back("failed: " + r.error().message());
      } else if (r->body_error) {
        out.push_back("body error");
      } else {
        out.push_back(r->body == text ? "whole" : "wrong body of " + std::to_string(r->body.size()) + " bytes");
      }
    }
    co_return out;
  }());
  EXPECT_EQ(outcome,
            (std::vector<std::string>{"whole", "body error", "whole", "body error", "whole", "whole"}));
}

TEST_F(UpstreamClient, ResumesEachCallerOnItsOwnExecutor) {
  // One io_context run by two threads (callers on it directly and on a
  // strand of it) and another one on a third thread.
  TestServer server([](const Seen& seen) { return ok(seen.target); });
  asio::io_context shared;
  asio::io_context other;
  // On the strand running_in_this_thread() holds only inside the strand's own handlers, so a
  // callback resumed merely on a thread of `shared` would not count.
  auto strand = asio::make_strand(shared);
  std::mutex mutex;
  std::map<std::string, int> on_own_executor;
  std::vector<std::string> errors;
  auto record = [&](std::string who, std::function<bool()> on_executor) {
    return [&, who, on_executor](Result<UpstreamResponse> r) {
      // Asked inside the callback itself, which spawnFetch calls straight after the call resumes.
      // The lock comes next, as the callbacks run on three threads and write to the same map and
      // list.
      const bool own = on_executor();
      std::lock_guard lock(mutex);
      if (!r.ok()) errors.push_back(r.error().message());
      on_own_executor[who] += own ? 1 : 0;
    };
  };
  for (int i = 0; i < 10; ++i) {
    const std::string path = "/" + std::to_string(i);
    spawnFetch(strand, makeRequest("GET", server.url(path)), record("strand", [&] { return strand.running_in_this_thread(); }));
    spawnFetch(shared.get_executor(), makeRequest("GET", server.url(path)),
               record("shared", [&] { return shared.get_executor().running_in_this_thread(); }));
    spawnFetch(other.get_executor(), makeRequest("GET", server.url(path)),
               record("other", [&] { return other.get_executor().running_in_this_thread(); }));
  }
  std::thread shared_second([&] { shared.run(); });
  std::thread other_thread([&] { other.run(); });
  // This thread is the second one to run `shared`. The runs return when their io_context has no
  // work left, so after both joins every callback is done and the results can be read without the
  // lock.
  shared.run();
  shared_second.join();
  other_thread.join();
  EXPECT_THAT(errors, ::testing::IsEmpty());
  // Each kind of caller made ten calls, and all thirty came back where they belong.
  EXPECT_EQ(on_own_executor, (std::map<std::string, int>{{"other", 10}, {"shared", 10}, {"strand", 10}}));
}

TEST_F(UpstreamClient, DestroyingTheIoContextMidRequestReleasesEverything) {
  // Left to the sanitizers: no leak, no use after free, no descriptor kept.
  TestServer server([](const Seen&) { return never(); });
  asio::io_context io;
  bool finished = false;
  spawnFetch(io.get_executor(), makeRequest("GET", server.url("/x")), [&](Result<UpstreamResponse>) { finished = true; });
  while (server.heads() == 0) io.run_one_for(10ms);
  // By now the server has read the head, so the call is waiting for its answer. The test ends
  // here, and `io` is destroyed before `server`: the waiting coroutine goes while its connection
  // is still open at the other end.
  EXPECT_FALSE(finished);
}


using Answer = test::ScriptedHttpServer::Answer;

// Waits (bounded) until `done` holds; whether it does.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // Looks once more after the limit, in case the condition came true during the last sleep. The
  // caller's thread sleeps in between, so this suits conditions that another thread brings about.
  return done();
}

TEST_F(UpstreamClient, StatusesThatCannotBeRelayedFailTheCall) {
  // curl reads any number from an "HTTP/2" status line, and takes a 101 as
  // the final answer; held connections show the call does not wait for a
  // body that ends with the connection.
  struct Case {
    std::string status_line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"HTTP/2 1000 X", "malformed HTTP status code 1000"},
      {"HTTP/2 0 X", "malformed HTTP status code 0"},
      {"HTTP/2 -5 X", "malformed HTTP status code -5"},
      {"HTTP/2 99 X", "malformed HTTP status code 99"},
      {"HTTP/1.1 101 Switching Protocols", "unexpected final status 101"},
      {"HTTP/2 101", "unexpected final status 101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    test::ScriptedHttpServer server([&](const std::string&) {
      // The `true` keeps the connection open after these bytes, and no length is given, so the
      // body would only end with the connection.
      return Answer{c.status_line + "\r\nUpgrade: x\r\n\r\nbody until the end", true};
    });
    auto result = fetch(makeRequest("GET", server.url() + "/api/v1/x", nullptr, 5s));
    ASSERT_FALSE(result.ok()) << result->status;
    // The exact message matters: a call that waited for the end of the body would fail as well
    // after 5 s, but as timed out.
    EXPECT_EQ(result.error().message(), "Get \"" + server.url() + "/api/v1/x\": " + c.error);
  }
}

TEST_F(UpstreamClient, InterimAnswersBeforeTheFinalOneAreSkipped) {
  test::ScriptedHttpServer server([](const std::string&) {
    // Three answers arrive in one piece. The client must go on to the next head after the 100 and
    // the 103, and keep the 200 as the answer to the call.
    return Answer{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  });
  auto result = fetch(makeRequest("GET", server.url() + "/x"));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "ok");
  EXPECT_FALSE(result->body_error);
}

TEST_F(UpstreamClient, FailuresReadingTheBodyAreTheResponsesBodyError) {
  const std::string head = "HTTP/1.1 200 OK\r\nX-Query-Count: 4\r\n";
  // Gzip answers whose bytes all arrive, framed right, yet whose encoding is
  // incomplete or corrupt: a part of the body must not pass for all of it.
  std::string text;
  for (unsigned i = 0; text.size() < 100000; ++i) text += std::to_string(i * 2654435761u) + ",";
  const std::string packed = *gzipCompress(text);
  const std::string cut_gzip = packed.substr(0, packed.size() / 2);
  // A gzip member ends with 8 bytes, four of checksum and four of length. Without them all the
  // compressed data is there, yet nothing proves it right.
  const std::string no_checksum = packed.substr(0, packed.size() - 8);
  std::string bad_checksum = packed;
  // The byte at size - 8 is the first of the checksum. Flipping one bit leaves the data and its
  // length as they were, so only the comparison of checksums can notice.
  bad_checksum[bad_checksum.size() - 8] ^= 1;
  auto withLength = [](const std::string& body) {
    return "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  };
  auto chunk = [](const std::string& body) {
    char size[32];
    // A chunk is its size in hexadecimal, a line end, the data and another line end: for 26 bytes
    // the size line reads "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return size + body + "\r\n";
  };
  struct Case {
    std::string name;
    Answer answer;
    std::string error;  // part of the body error
  };
  const std::vector<Case> cases = {
      {"closed before Content-Length", {head + "Content-Length: 10\r\n\r\nab"}, "transfer closed"},
      {"time limit mid-body", {head + "Content-Length: 10\r\n\r\nab", true}, "timed out"},
      {"broken chunk size", {head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"}, "chunk"},
      {"broken gzip", {head + "Content-Encoding: gzip\r\nContent-Length: 6\r\n\r\nnotgz!"}, "gzip"},
      {"gzip cut short", {head + withLength(cut_gzip) + cut_gzip}, "ended before its end"},
      {"gzip without its checksum", {head + withLength(no_checksum) + no_checksum}, "ended before its end"},
      {"gzip with a wrong checksum", {head + withLength(bad_checksum) + bad_checksum}, "incorrect data check"},
      {"gzip cut short, chunked",
       {head + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(cut_gzip) + "0\r\n\r\n"},
       "ended before its end"},
      {"an encoding not asked for", {head + "Content-Encoding: br\r\nContent-Length: 2\r\n\r\nab"}, "br"},
      // A time limit is told as such, even half-way through a gzip stream.
      {"time limit mid-gzip",
       {head + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n\r\n" + cut_gzip,
        true},
       "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedHttpServer server([&](const std::string&) { return c.answer; });
    auto result = fetch(makeRequest("GET", server.url() + "/x", nullptr, 500ms));
    // The head arrived whole, so the call succeeds with status and headers, and what went wrong
    // later is told in body_error. Callers therefore have to look at both.
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->headers.get("X-Query-Count"), "4");
    ASSERT_TRUE(result->body_error);
    EXPECT_THAT(result->body_error->message(), StartsWith("Get \"" + server.url() + "/x\": "));
    EXPECT_THAT(result->body_error->message(), HasSubstr(c.error));
    // What had been received is not handed out: an incomplete body appears as empty and never as a
    // shorter one.
    EXPECT_EQ(result->body, "");
  }
  // A time limit before the head is complete is a failed call, as before.
  test::ScriptedHttpServer slow_head([](const std::string&) { return Answer{"HTTP/1.1 200 OK\r\n", true}; });
  auto result = fetch(makeRequest("GET", slow_head.url() + "/x", nullptr, 300ms));
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message(), HasSubstr("timed out"));
}

TEST_F(UpstreamClient, BodyLimitCountsDecodedBytes) {
  constexpr std::size_t kLimit = 1 << 20;
  // 32 MiB of zeros in some 32 KB of gzip.
  const std::string bomb = *gzipCompress(std::string(32u << 20, '0'));
  // The packed answer is far below the limit of 1 MiB, so only a count of the decoded bytes can
  // reject it.
  ASSERT_LT(bomb.size(), 64u << 10);
  auto plain = [](std::size_t n) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'x');
  };
  struct Case {
    std::string name;
    std::string bytes;
    bool too_large;
  };
  auto chunked = [](std::size_t n) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t left = n; left > 0;) {
      // Splits the body into chunks of up to 100000 bytes, so that the limit has to be kept over
      // the sum of them: 1048576 bytes make ten full chunks and one of 48576.
      const std::size_t piece = std::min<std::size_t>(left, 100000);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece);
      out += size + std::string(piece, 'y') + "\r\n";
      left -= piece;
    }
    return out + "0\r\n\r\n";
  };
  const std::vector<Case> cases = {
      {"at the limit", plain(kLimit), false},
      {"one byte more", plain(kLimit + 1), true},
      {"chunked, at the limit", chunked(kLimit), false},
      {"chunked, one byte more", chunked(kLimit + 1), true},
      {"gzip bomb", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                        "\r\n\r\n" + bomb,
       true},
  };
  // The limit itself is still allowed: 1048576 bytes pass and 1048577 do not, whichever way the
  // body is framed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedHttpServer server([&](const std::string&) { return Answer{c.bytes}; });
    UpstreamRequest request = makeRequest("GET", server.url() + "/big");
    request.max_body = kLimit;
    auto result = fetch(request);
    ASSERT_TRUE(result.ok()) << result.error().message();
    if (!c.too_large) {
      EXPECT_FALSE(result->body_error);
      EXPECT_EQ(result->body.size(), kLimit);
      continue;
    }
    ASSERT_TRUE(result->body_error);
    EXPECT_EQ(result->body_error->message(),
              "Get \"" + server.url() + "/big\": response body too large: more than 1048576 bytes");
  }
  // Without a value of its own a request allows 64 MiB, which is 67108864 bytes.
  EXPECT_EQ(UpstreamRequest{}.max_body, 64u << 20);
}

// Each answer is bounded on its own, and all that the process holds, the
// answers read for the gateway included, by one budget: an answer that does
// not fit fails as a body error, and one that fits counts for as long as its
// body lives.
TEST_F(UpstreamClient, AnswersCountInTheProcessBudget) {
  constexpr std::size_t kAnswer = 4u << 20;
  const std::string bytes =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnswer) + "\r\n\r\n" + std::string(kAnswer, 'z');
  test::ScriptedHttpServer server([&](const std::string&) { return Answer{bytes}; });
  // The budget belongs to the whole process, so the test compares with what was held at its start
  // and does not expect zero.
  const std::size_t before = ServerMemory::held();
  {
    // One MiB for an answer of four: the request's own limit would allow it, and the error has to
    // name the other reason.
    test::ScopedMemoryLimit limit(1u << 20);
    auto result = fetch(makeRequest("GET", server.url() + "/big"));
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_TRUE(result->body_error);
    EXPECT_EQ(result->body_error->message(),
              "Get \"" + server.url() + "/big\": response body too large: the server holds too much already");
  }
  EXPECT_EQ(ServerMemory::held(), before);
  {
    // Eight MiB leave room for the answer. The checks stay inside this block because the bytes
    // count only while `result` holds the body.
    test::ScopedMemoryLimit limit(2 * kAnswer);
    auto result = fetch(makeRequest("GET", server.url() + "/big"));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_FALSE(result->body_error);
    EXPECT_EQ(result->body.size(), kAnswer);
    // Asks for just over half of the body's size, a lower bound that does not depend on how
    // exactly the count is kept. After the block the figure must be back at the start, which shows
    // that the body gave its share back.
    EXPECT_GT(ServerMemory::held(), before + kAnswer / 2);
  }
  EXPECT_EQ(ServerMemory::held(), before);
}

TEST_F(UpstreamClient, AClientThatGoesAwayCancelsTheCall) {
  test::ScriptedHttpServer server([](const std::string&) { return Answer{"", true}; });  // never answers
  asio::io_context io;
  auto gone = ClientGone::create();
  std::optional<Result<UpstreamResponse>> result;
  UpstreamRequest request = makeRequest("GET", server.url() + "/slow");
  request.client_gone = gone;
  spawnFetch(io.get_executor(), request, [&](Result<UpstreamResponse> r) { result.emplace(std::move(r)); });
  while (server.accepted() == 0 && !result) io.run_one_for(10ms);
  // The loop above stopped because the server accepted a connection, so the call is under way and
  // has not ended by itself. Only then does the signal test a cancellation in mid-call.
  ASSERT_FALSE(result);
  gone->signal();
  while (!result) io.run_one_for(10ms);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message(), "Get \"" + server.url() + "/slow\": cancelled: the client went away");
  // The connection to the API is not kept for a call nobody waits for.
  EXPECT_TRUE(eventually([&] { return server.open() == 0; }));

  // A client gone before the call starts: nothing is sent.
  result.reset();
  // The same request carries a client that has already been signalled. accepted() stays at 1
  // below: the call ended before it opened a connection.
  spawnFetch(io.get_executor(), request, [&](Result<UpstreamResponse> r) { result.emplace(std::move(r)); });
  io.restart();
  while (!result) io.run_one_for(10ms);
  ASSERT_FALSE(result->ok());
  EXPECT_THAT(result->error().message(), HasSubstr("cancelled"));
  EXPECT_EQ(server.accepted(), 1);

  // A call whose client stays completes; dropping its subscription leaves nothing behind.
  TestServer quick([](const Seen&) { return ok("fine"); });
  UpstreamRequest stays = makeRequest("GET", quick.url("/q"));
  stays.client_gone = ClientGone::create();
  auto done = fetch(stays);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done->body, "fine");
  // Signals after the call has ended, when nothing of it may be touched any more.
  stays.client_gone->signal();
}

TEST_F(UpstreamClient, IdleConnectionsAreBoundedInNumberAndTime) {
  // Every answer waits until all requests are in: each has its own connection.
  constexpr std::size_t kConcurrent = 160;
  TestServer server([](const Seen&) {
    Reply r = ok();
    // No answer comes before request 160 is in, so no connection can be used twice and 160 must be
    // open together.
    r.after_requests = kConcurrent;
    return r;
  });
  asio::io_context io;
  const UpstreamMulti::IdleLimits defaults;
  EXPECT_EQ(defaults.connections, 128);
  EXPECT_EQ(defaults.time, 60s);
  std::size_t succeeded = 0;
  for (std::size_t i = 0; i < kConcurrent; ++i) {
    spawnFetch(io.get_executor(), makeRequest("GET", server.url("/n/" + std::to_string(i))),
               [&](Result<UpstreamResponse> r) { succeeded += r.ok() ? 1 : 0; });
  }
  io.run();  // returns once the calls are done: a pool waiting to be trimmed is no work
  EXPECT_EQ(succeeded, kConcurrent);
  EXPECT_EQ(server.connections(), static_cast<int>(kConcurrent));
  // All 160 connections become idle when the calls end, and at least 32 of them have to be closed
  // to come down to 128.
  EXPECT_TRUE(eventually([&] { return server.openConnections() <= defaults.connections; }))
      << server.openConnections() << " connections left open";

  // Once nothing has run for the idle time, no connection is left.
  UpstreamMulti::of(io.get_executor()).setIdleLimits({defaults.connections, 200ms});
  auto statuses = runOn(io, [&]() -> asio::awaitable<int> {
    auto r = co_await fetchUpstream(makeRequest("GET", server.url("/again"), nullptr, 20s));
    co_return r.ok() ? r->status : -1;
  }());
  EXPECT_EQ(statuses, 200);
  // Idle connections do not count as work, so the io_context would stop before their time is up.
  // The guard keeps it running without a call until the 200 ms have passed and the pool can close
  // them.
  auto work = asio::make_work_guard(io);
  io.restart();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       server.openConnections() > 0 && std::chrono::steady_clock::now() < until;) {
    io.run_for(20ms);
  }
  EXPECT_EQ(server.openConnections(), 0);
}

// Plain-http hops go on the client's own connections, kept per io_context;
// curl is not involved (no transfer is ever made on this thread).
TEST_F(UpstreamClient, PlainHttpCallsShareOneKeptConnectionOfTheirOwn) {
  // TestServer sends the body it is given whatever the method was. For HEAD it must be empty, or
  // its bytes would stand before the next answer on the kept connection.
  TestServer server([](const Seen& seen) { return ok(seen.method == "HEAD" ? "" : seen.method + " " + seen.body); });
  asio::io_context io;
  PiecewiseBody whole({{"{\"a\":1}", nullptr}});
  PiecewiseBody known({{"12345", nullptr}}, 5);
  std::vector<UpstreamRequest> requests = {
      makeRequest("GET", server.url("/a")),          makeRequest("POST", server.url("/b"), &whole),
      makeRequest("HEAD", server.url("/c")),         makeRequest("PUT", server.url("/d"), &known),
      makeRequest("DELETE", server.url("/e?x=1")),   makeRequest("POST", server.url("/f")),
  };
  // On a thread of its own, where no other test has made transfers.
  std::vector<std::string> bodies;
  std::size_t transfers = 0;
  // The count of transfers is kept per thread, so it has to be read on the thread that made the
  // calls, where a new thread starts without any. The join makes both results visible here.
  std::thread([&] {
    bodies = runOn(io, [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      for (auto& request : requests) {
        auto r = co_await fetchUpstream(request);
        out.push_back(r.ok() ? std::to_string(r->status) + " " + r->body : r.error().message());
      }
      co_return out;
    }());
    transfers = UpstreamTransfer::madeOnThisThread();
  }).join();
  EXPECT_EQ(bodies, (std::vector<std::string>{"200 GET ", "200 POST {\"a\":1}", "200 ", "200 PUT 12345",
                                               "200 DELETE ", "200 POST "}));
  EXPECT_EQ(server.connections(), 1);
  // Six calls with and without a body, one connection, and it is back in the pool after the last.
  EXPECT_EQ(UpstreamConnectionPool::of(io.get_executor()).idle(), 1u);
  EXPECT_EQ(transfers, 0u);
}

// A kept connection the server has closed meanwhile is seen before it is
// used: even a call that cannot be sent twice (its body streams) succeeds.
TEST_F(UpstreamClient, AnIdleConnectionTheServerClosedIsNotUsedAgain) {
  TestServer server([](const Seen& seen) {
    Reply r = ok(seen.body.empty() ? "first" : seen.body);
    // The first answer does not announce that the connection will end, so the client has reason to
    // keep it.
    r.close_after = seen.target == "/first";
    return r;
  });
  asio::io_context io;
  auto first = runOn(io, fetchUpstream(makeRequest("GET", server.url("/first"))));
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Waits until the server has really closed. The second call would otherwise race with the close
  // and might find a connection that still looks alive.
  ASSERT_TRUE(eventually([&] { return server.openConnections() == 0; }));
  PiecewiseBody body({{"streamed", nullptr}}, 8);
  auto second = runOn(io, fetchUpstream(makeRequest("POST", server.url("/second"), &body)));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->body, "streamed");
  EXPECT_EQ(server.connections(), 2);
}

// A kept connection that dies once the request is on it, before any byte of
// the answer: the request goes once more on a new connection when it can be
// sent again whole (no body, or all of it at hand), never otherwise.
TEST_F(UpstreamClient, AReusedConnectionThatDiesBeforeAnsweringIsRetriedOnce) {
  std::map<int, int> requests_on;  // per connection; the server runs one thread
  TestServer server([&](const Seen& seen) {
    const int nth = ++requests_on[seen.connection];
    Reply r = ok(seen.target + " " + seen.body);
    // Drops a /die request only if it is not the first on its connection. A kept connection
    // therefore fails and the new one made for the retry answers.
    r.drop = seen.target.starts_with("/die") && nth > 1;
    return r;
  });
  asio::io_context io;
  auto call = [&](UpstreamRequest request) { return runOn(io, fetchUpstream(std::move(request))); };

  ASSERT_TRUE(call(makeRequest("GET", server.url("/a"))).ok());
  auto bodiless = call(makeRequest("GET", server.url("/die/get")));
  ASSERT_TRUE(bodiless.ok()) << bodiless.error().message();
  EXPECT_EQ(bodiless->body, "/die/get ");
  // /a opened connection 1. /die/get went there as its second request and was dropped, then went
  // out again on connection 2, where it was the first and got its answer.
  EXPECT_EQ(server.connections(), 2);

  PiecewiseBody whole({{"at hand", nullptr}});
  auto replayable = call(makeRequest("POST", server.url("/die/whole"), &whole));
  ASSERT_TRUE(replayable.ok()) << replayable.error().message();
  EXPECT_EQ(replayable->body, "/die/whole at hand");
  // Connection 2 was kept, dropped this POST, and the retry with the same body opened connection
  // 3.
  EXPECT_EQ(server.connections(), 3);

  // This body declares its length of 8 and is sent as it is read, so after the drop there is
  // nothing left to send again.
  PiecewiseBody streamed({{"streamed", nullptr}}, 8);
  auto not_replayable = call(makeRequest("POST", server.url("/die/streamed"), &streamed));
  ASSERT_FALSE(not_replayable.ok());
  EXPECT_THAT(not_replayable.error().message(), StartsWith("Post \"" + server.url("/die/streamed") + "\": "));
  // Still three: the failed POST used connection 3 and no further one was opened for it.
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(UpstreamClient, AnswersThatEndTheirConnectionAreNotReused) {
  struct Case {
    std::string name;
    std::function<void(Reply&)> change;
    std::size_t max_body = kUpstreamMaxBody;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", [](Reply&) {}, kUpstreamMaxBody, true},
      {"Connection: close", [](Reply& r) { r.headers.emplace_back("Connection", "close"); }, kUpstreamMaxBody, false},
      {"HTTP/1.0", [](Reply& r) { r.version = "HTTP/1.0"; }, kUpstreamMaxBody, false},
      {"HTTP/1.0 keep-alive",
       [](Reply& r) {
         r.version = "HTTP/1.0";
         r.headers.emplace_back("Connection", "keep-alive");
       },
       kUpstreamMaxBody, true},
      {"both framings",
       [](Reply& r) {
         // The body is "ok" in chunked coding, 12 bytes in all, and Content-Length gives that same
         // 12. Both readings end at the same byte, yet an answer that carries both framings must
         // not leave its connection in use.
         r.body = "2\r\nok\r\n0\r\n\r\n";
         r.headers.emplace_back("Transfer-Encoding", "chunked");
         r.headers.emplace_back("Content-Length", std::to_string(r.body.size()));
       },
       kUpstreamMaxBody, false},
      {"a body not read to its end", [](Reply& r) { r.body = std::string(1000, 'x'); }, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const Seen&) {
      Reply r = ok();
      c.change(r);
      return r;
    });
    asio::io_context io;
    for (int i = 0; i < 2; ++i) {
      UpstreamRequest request = makeRequest("GET", server.url("/x"));
      request.max_body = c.max_body;
      auto r = runOn(io, fetchUpstream(std::move(request)));
      // Holds for the oversized body too, as that shows up in body_error and not as a failed call.
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, 200);
    }
    // The server would keep its side open in all these cases, so a second connection means that
    // the client chose not to reuse the first.
    EXPECT_EQ(server.connections(), c.reused ? 1 : 2);
  }
}

TEST_F(UpstreamClient, IdleLimitsHoldForPlainHttpConnections) {
  constexpr std::size_t kConcurrent = 3;
  TestServer server([](const Seen& seen) {
    Reply r = ok();
    // Holds the first three answers until all three requests are in, which forces three
    // connections. Later targets are answered at once.
    if (seen.target.starts_with("/together")) r.after_requests = kConcurrent;
    return r;
  });
  asio::io_context io;
  auto& pool = UpstreamConnectionPool::of(io.get_executor());

  // One idle connection kept: the others close as their calls end.
  UpstreamMulti::of(io.get_executor()).setIdleLimits({1, 60s});
  std::size_t succeeded = 0;
  for (std::size_t i = 0; i < kConcurrent; ++i) {
    spawnFetch(io.get_executor(), makeRequest("GET", server.url("/together/" + std::to_string(i))),
               [&](Result<UpstreamResponse> r) { succeeded += r.ok() ? 1 : 0; });
  }
  io.run();
  EXPECT_EQ(succeeded, kConcurrent);
  EXPECT_EQ(pool.idle(), 1u);
  EXPECT_TRUE(eventually([&] { return server.openConnections() == 1; })) << server.openConnections();
  // Takes the one connection that was kept, so the count of accepted connections stays at three.
  ASSERT_TRUE(runOn(io, fetchUpstream(makeRequest("GET", server.url("/again")))).ok());
  EXPECT_EQ(server.connections(), static_cast<int>(kConcurrent));

  // None kept: every call has a connection of its own.
  UpstreamMulti::of(io.get_executor()).setIdleLimits({0, 60s});
  // A lower limit acts at once on what is already idle, without the io_context being run.
  EXPECT_EQ(pool.idle(), 0u);
  ASSERT_TRUE(runOn(io, fetchUpstream(makeRequest("GET", server.url("/one")))).ok());
  ASSERT_TRUE(runOn(io, fetchUpstream(makeRequest("GET", server.url("/two")))).ok());
  // Neither /one nor /two finds or leaves a connection: 3 + 2 = 5.
  EXPECT_EQ(server.connections(), static_cast<int>(kConcurrent) + 2);

  // One idle for longer than the idle time is not taken again, even before
  // the pool's timer had its turn to close it.
  UpstreamMulti::of(io.get_executor()).setIdleLimits({32, 100ms});
  ASSERT_TRUE(runOn(io, fetchUpstream(makeRequest("GET", server.url("/three")))).ok());
  // Sleeps without running `io`, so the pool's timer cannot fire. The next call itself has to see
  // that 150 ms are more than the 100 allowed.
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(runOn(io, fetchUpstream(makeRequest("GET", server.url("/four")))).ok());
  // /three had nothing to reuse and /four refused the stale one, which makes 3 + 4 = 7.
  EXPECT_EQ(server.connections(), static_cast<int>(kConcurrent) + 4);
}

// Names resolve off the event loop; each address is tried in turn (a server
// on 127.0.0.1 alone is found whether "localhost" gives ::1 first or not).
TEST_F(UpstreamClient, NamesResolveAndTheirFailuresAreNamed) {
  // Answers with the Host header it received, which shows the name exactly as the client sent it.
  TestServer server([](const Seen& seen) { return ok(*seen.header("Host")); });
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string outcome;  // the body, or the error after the method and URL
  };
  // The second URL differs from the first in letter case alone: Host keeps the spelling, but the
  // connection is shared. Names under .invalid are reserved never to resolve, and port 1 is
  // counted on to refuse.
  const std::vector<Case> cases = {
      {"http://localhost:" + port + "/x", "localhost:" + port},
      {"http://LocalHost:" + port + "/x", "LocalHost:" + port},
      {"http://nothing.invalid/x", "Could not resolve host: nothing.invalid"},
      {"http://localhost:1/x", "Failed to connect to localhost port 1: Connection refused"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = runOn(io, fetchUpstream(makeRequest("GET", c.url)));
    // On success the body is compared, on failure the message with method and URL before it, so
    // one expected text serves both kinds of case.
    EXPECT_EQ(r.ok() ? r->body : r.error().message(), r.ok() ? c.outcome : "Get \"" + c.url + "\": " + c.outcome);
  }
  // The second call to the same host and port took the kept connection.
  EXPECT_EQ(server.connections(), 1);
}

// An answer with a head line longer than any read leaves its connection
// reusable, and the answers after it on that connection read whole.
TEST_F(UpstreamClient, AKeptConnectionServesOnAfterAnAnswerWithALongHeadLine) {
  TestServer server([](const Seen& seen) {
    Reply reply = ok(seen.target);
    // 90 * 1024 is 92160 bytes in a single header line.
    if (seen.target == "/long") reply.headers.emplace_back("X-Long", std::string(90 * 1024, 'l'));
    return reply;
  });
  asio::io_context io;
  // The long answer comes twice and a short one follows each time. Bytes left over from the long
  // head, or taken too far, would spoil the answer after it.
  for (const char* path : {"/short", "/long", "/after", "/long", "/last"}) {
    SCOPED_TRACE(path);
    auto r = runOn(io, fetchUpstream(makeRequest("GET", server.url(path))));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, path);
    // The header has its full length on /long and is absent elsewhere, so nothing of it shows up
    // in a later answer.
    EXPECT_EQ(r->headers.get("X-Long").value_or("").size(), std::string_view(path) == "/long" ? 90u * 1024 : 0u);
  }
  EXPECT_EQ(server.connections(), 1);
}

// A name whose resolution stalls (a name server that does not answer) holds
// the call no longer than its time limit, nor past its client's departure.
TEST_F(UpstreamClient, AStalledNameResolutionEndsWithTheTimeLimitOrTheClient) {
  asio::io_context io;
  // Keeps the callbacks that the pool hands to its resolver. As none is called before the end,
  // each call stays in its resolution until something else ends it.
  std::vector<UpstreamConnectionPool::Resolved> stalled;  // never answered
  UpstreamConnectionPool::of(io.get_executor())
      .setResolver([&](std::string, UpstreamConnectionPool::Resolved done) { stalled.push_back(std::move(done)); });

  UpstreamRequest limited = makeRequest("GET", "http://stalls.test/x");
  limited.timeout = std::chrono::milliseconds(200);
  auto timed_out = runOn(io, fetchUpstream(limited));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_THAT(timed_out.error().message(), HasSubstr("timed out"));

  auto gone = ClientGone::create();
  std::optional<Result<UpstreamResponse>> result;
  UpstreamRequest waiting = makeRequest("GET", "http://stalls.test/y");
  waiting.client_gone = gone;
  spawnFetch(io.get_executor(), waiting, [&](Result<UpstreamResponse> r) { result.emplace(std::move(r)); });
  io.restart();
  while (stalled.size() < 2 && !result) io.run_one_for(10ms);
  // The second callback has arrived in `stalled`, so this call too is waiting for its name when
  // the client leaves.
  ASSERT_FALSE(result);
  gone->signal();
  while (!result) io.run_one_for(10ms);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message(), "Get \"http://stalls.test/y\": cancelled: the client went away");

  // An answer that comes after the call ended goes to nobody.
  for (auto& done : stalled) done({}, {tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)});
  // Runs whatever the late callbacks have queued. Both calls are over by then, so this must
  // neither resume them nor touch what they held.
  io.restart();
  io.poll();
}

}  // namespace
}  // namespace zk::http
