// The HTTP/1.x server as clients see it: an in-process server on a free
// loopback port, small test handlers, and a raw socket client that sends
// exactly the bytes a test chooses.
#include "http/server/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "http/codec/http_date.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/h1/plain_server.hpp"
#include "http/scoped_memory_limit.hpp"
#include "http/server_memory.hpp"
#include "support/raw_http_client.hpp"

namespace zk::http {
namespace {

using namespace std::chrono_literals;
using test::buildRequest;
using test::ConnectionClosed;
using test::RawHttpClient;
using test::RawResponse;
using ::testing::HasSubstr;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Answers with what the request looked like, after reading its whole body.
asio::awaitable<void> describeRequest(ResponseWriter& w, Request& r) {
  // The body is read, up to 64 MiB, before anything is written, because a handler can no longer
  // read it once the response has begun.
  auto body = co_await readAll(*r.body, 64 << 20);
  // The order of the lines matters to field(), which takes the first match: "path=" also occurs
  // inside "raw_path=", so the path line has to come first.
  std::string out = "method=" + r.method + "\ntarget=" + r.target + "\nscheme=" + r.scheme +
                    "\nauthority=" + r.authority + "\nhost=" + r.host + "\npath=" + r.path +
                    "\nraw_path=" + r.raw_path + "\nraw_query=" + r.raw_query +
                    "\nhas_query=" + (r.has_query ? "yes" : "no") +
                    "\nprotocol=" + (r.protocol == Protocol::HTTP10 ? "1.0" : "1.1") +
                    "\nremote=" + r.remote_address + "\nheaders=";
  // Fields are joined in the order they arrived, with repeated names kept apart, so a test can
  // check order and duplicates in one comparison.
  for (const auto& field : r.headers) out += field.name + ":" + field.value + ";";
  // A chunked body has no length and gives "none". A request without a body gives 0.
  auto length = r.body->content_length();
  out += "\nlength=" + (length ? std::to_string(*length) : std::string("none"));
  // The body comes last so that nothing in it can be matched before the other keys.
  out += "\nbody=" + body.value_or("<too long>");
  co_await respond(w, 200, out);
}

// The value after "key=" on its own line of a describeRequest answer.
std::string field(const std::string& description, const std::string& key) {
  // The search is not tied to the start of a line. A key that is the tail of another key, or that
  // occurs in an earlier value, would match there instead.
  std::size_t at = description.find(key + "=");
  if (at == std::string::npos) return "<missing>";
  at += key.size() + 1;
  // On the last line find returns npos. The count is then still far larger than the rest of the
  // string, and substr stops at the end.
  return description.substr(at, description.find('\n', at) - at);
}

// Tests call serve() first, since connect() and fetch() need the running server's address.
// Handlers run on the server's threads while the test acts as the client on its own thread, so
// whatever the two share has to be atomic or passed through a promise.
class Http1Server : public ::testing::Test {
 protected:
  // Serves `handler` (counted in calls_) on a free loopback port.
  void serve(Handler handler, Duration read_timeout = {}, Duration write_timeout = {}, std::size_t threads = 2) {
    ServerOptions options;
    options.address = "127.0.0.1:0";
    // The wrapper is not a coroutine itself: it counts at the call and passes on the handler's
    // awaitable. Requests that the server answers alone therefore leave calls_ unchanged. A lambda
    // coroutine reads its captures from the closure object, so the handler copy held here has to
    // outlive the requests it serves.
    options.handler = [this, handler](ResponseWriter& w, Request& r) {
      ++calls_;
      return handler(w, r);
    };
    options.read_timeout = read_timeout;
    options.write_timeout = write_timeout;
    options.threads = threads;
    // A second serve() in one test destroys the previous server at this assignment, before the new
    // one starts.
    server_ = std::make_unique<Server>(options, plainHttp1());
    Status started = server_->start();
    // A Status that holds a value is an error; an empty one means the server is listening.
    ASSERT_FALSE(started.has_value()) << started->message();
  }

  // The address is asked from the server because port 0 was requested and the real port is known
  // only after start().
  std::unique_ptr<RawHttpClient> connect() { return std::make_unique<RawHttpClient>(server_->address()); }

  // One request on a fresh connection.
  RawResponse fetch(const std::string& request, bool head = false) { return connect()->roundTrip(request, head); }

  // Null until serve() has run.
  std::unique_ptr<Server> server_;
  std::atomic<int> calls_{0};
};

TEST_F(Http1Server, FillsTheRequestFromTheRequestHead) {
  serve(describeRequest);
  auto client = connect();
  RawResponse r = client->roundTrip(
      "GET /a%20b/c%2Fd?x=%20&y HTTP/1.1\r\nHost: example.test:8080\r\nX-One: 1\r\nx-two: 2\r\nX-One: 3\r\n\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(field(r.body, "method"), "GET");
  EXPECT_EQ(field(r.body, "target"), "/a%20b/c%2Fd?x=%20&y");
  // Decoding turns both %20 and %2F into plain characters, so here an encoded slash looks like a
  // separator. Only raw_path still tells the two apart.
  EXPECT_EQ(field(r.body, "path"), "/a b/c/d");
  EXPECT_EQ(field(r.body, "raw_path"), "/a%20b/c%2Fd");
  EXPECT_EQ(field(r.body, "raw_query"), "x=%20&y");
  EXPECT_EQ(field(r.body, "has_query"), "yes");
  EXPECT_EQ(field(r.body, "host"), "example.test:8080");
  // An ordinary target that starts with a slash carries no scheme, so the field stays empty.
  EXPECT_EQ(field(r.body, "scheme"), "");
  EXPECT_EQ(field(r.body, "protocol"), "1.1");
  EXPECT_EQ(field(r.body, "headers"), "Host:example.test:8080;X-One:1;x-two:2;X-One:3;");
  EXPECT_EQ(field(r.body, "length"), "0");

  // The client's local end of the connection is what the server sees as the remote address, so the
  // expected port is read from the client's socket.
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  ASSERT_EQ(getsockname(client->fd(), reinterpret_cast<sockaddr*>(&local), &size), 0);
  int port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  EXPECT_EQ(field(r.body, "remote"), "127.0.0.1:" + std::to_string(port));
}

// A target with its own authority wins over the Host header: the host becomes other.test:81
// although the header says example.test. The scheme is put in lower case.
TEST_F(Http1Server, AbsoluteTargetGivesSchemeAuthorityAndHost) {
  serve(describeRequest);
  RawResponse r = fetch("GET HTTP://other.test:81/p?q HTTP/1.1\r\nHost: example.test\r\n\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(field(r.body, "scheme"), "http");
  EXPECT_EQ(field(r.body, "authority"), "other.test:81");
  EXPECT_EQ(field(r.body, "host"), "other.test:81");
  EXPECT_EQ(field(r.body, "path"), "/p");
  EXPECT_EQ(field(r.body, "raw_query"), "q");
}

TEST_F(Http1Server, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  serve(describeRequest);
  auto client = connect();
  // The POST in the middle has a body of 7 bytes. If the server consumed one byte more or less,
  // the head of /third would be misread.
  std::string burst = buildRequest("GET", "/first") + buildRequest("POST", "/second", {}, "payload") +
                      buildRequest("GET", "/third");
  ASSERT_TRUE(client->send(burst));
  for (std::string path : {"/first", "/second", "/third"}) {
    RawResponse r = client->readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(field(r.body, "path"), path);
    // Staying open is the default in HTTP/1.1, so the server does not announce it.
    EXPECT_FALSE(r.header("Connection").has_value());
  }
  // Still open for more.
  EXPECT_EQ(field(client->roundTrip(buildRequest("GET", "/fourth")).body, "path"), "/fourth");
  EXPECT_EQ(calls_, 4);
}

TEST_F(Http1Server, ConnectionCloseIsHonoured) {
  serve(describeRequest);
  auto client = connect();
  RawResponse r = client->roundTrip(buildRequest("GET", "/", {{"Connection", "close"}}));
  EXPECT_EQ(r.status, 200);
  // The server repeats the client's wish in its answer before it closes.
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(client->waitForClose(5s));
}

TEST_F(Http1Server, Http10ClientsGetKeepAliveOnlyWhenTheyAsk) {
  serve(describeRequest);
  {
    auto client = connect();
    // HTTP/1.0 does not require a Host header, so its absence gives an empty host here, whereas an
    // HTTP/1.1 request without one is refused with 400.
    RawResponse r = client->roundTrip("GET /old HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.version, "HTTP/1.0");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(field(r.body, "protocol"), "1.0");
    EXPECT_EQ(field(r.body, "host"), "");
    EXPECT_FALSE(r.header("Connection").has_value());
    EXPECT_TRUE(client->waitForClose(5s));
  }
  {
    auto client = connect();
    RawResponse r = client->roundTrip("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    // For HTTP/1.0 closing is the default, so the server has to confirm that the connection stays
    // open.
    EXPECT_EQ(r.header("Connection"), "keep-alive");
    // Without chunked coding in HTTP/1.0, a length is the only way to mark the end of the body on
    // a connection that stays open.
    EXPECT_TRUE(r.header("Content-Length").has_value());
    RawResponse again = client->roundTrip("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(field(again.body, "path"), "/b");
  }
}

TEST_F(Http1Server, ChunkedRequestBodyIsDecoded) {
  serve(describeRequest);
  auto client = connect();
  // The first piece stops exactly after a whole chunk, so the server has to wait for another size
  // line without taking the pause for the end of the body.
  ASSERT_TRUE(client->send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
  std::this_thread::sleep_for(20ms);  // the body arrives in pieces
  // The size 7 covers ", world". The chunk extension after the semicolon is skipped.
  ASSERT_TRUE(client->send("7;ext=1\r\n, world\r\n0\r\nTrailer: t\r\n\r\n"));
  RawResponse r = client->readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(field(r.body, "body"), "hello, world");
  EXPECT_EQ(field(r.body, "length"), "none");
  // The trailer field is consumed but not added to the request's headers.
  EXPECT_EQ(field(r.body, "headers"), "Host:x;Transfer-Encoding:chunked;");
  // This works only if decoding stopped right behind the blank line that ends the trailer.
  EXPECT_EQ(field(client->roundTrip(buildRequest("GET", "/next")).body, "path"), "/next");
}

TEST_F(Http1Server, LargeBodiesStreamThrough) {
  serve(describeRequest);
  std::string big(3 << 20, '\0');
  std::mt19937 random(7);
  // Letters only: a line break in the body would make field() cut it short. The fixed seed gives
  // the same bytes in every run.
  for (char& c : big) c = static_cast<char>('a' + random() % 26);
  auto client = connect();
  // Sending 3 MiB may block once the socket buffers are full, so it runs beside the reading of the
  // answer.
  std::thread sender([&] { client->send(buildRequest("PUT", "/big", {}, big)); });
  RawResponse r = client->readResponse();
  sender.join();
  EXPECT_EQ(field(r.body, "length"), std::to_string(big.size()));
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
  EXPECT_TRUE(field(r.body, "body") == big);
}

TEST_F(Http1Server, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
  serve(describeRequest);
  auto client = connect();
  ASSERT_TRUE(client->send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The client has sent no body byte yet. The interim answer is set off by the handler's call to
  // readAll, and without it both sides would wait for each other.
  RawResponse interim = client->readResponse();
  EXPECT_EQ(interim.status, 100);
  EXPECT_EQ(interim.reason, "Continue");
  ASSERT_TRUE(client->send("data"));
  RawResponse r = client->readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(field(r.body, "body"), "data");
}

TEST_F(Http1Server, ExpectContinueWithoutReadingTheBodyClosesAfterTheAnswer) {
  serve([](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await respond(w, 403, "no"); });
  auto client = connect();
  RawResponse r =
      client->roundTrip("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(r.status, 403);  // no "100 Continue" first
  // The server cannot tell whether the client will still send the 4 bytes it announced. What comes
  // next could be body or a new request, so the connection cannot be used again.
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(client->waitForClose(5s));
}

TEST_F(Http1Server, UnreadBodyIsDrainedOrTheConnectionClosed) {
  serve([](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await respond(w, 200, "ignored"); });
  auto client = connect();
  // These 1000 bytes are cheap to read and throw away, which lets the next request start at the
  // right place on the same connection.
  RawResponse small = client->roundTrip(buildRequest("POST", "/", {}, std::string(1000, 'x')));
  EXPECT_EQ(small.status, 200);
  EXPECT_FALSE(small.header("Connection").has_value());
  EXPECT_EQ(client->roundTrip(buildRequest("GET", "/again")).body, "ignored");

  // Far more than is worth reading: answered, then closed.
  RawResponse large =
      client->roundTrip("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n" + std::string(1000, 'x'));
  // The client announced 10 MiB and sent only 1000 bytes. The answer arrives all the same, so the
  // server does not wait for the rest before it replies.
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.header("Connection"), "close");
  EXPECT_TRUE(client->waitForClose(5s));
}

// What handlers keep of request bodies counts against one budget for all
// connections: past it the request that asks for more is refused and its
// connection closed, while the others are served.
TEST_F(Http1Server, BodiesKeptWholeShareTheProcessBudget) {
  // Counts the handlers whose readAll has returned, which tells the test when the first body is
  // held in full.
  std::atomic<int> kept{0};
  std::atomic<bool> open{false};
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto body = co_await readAll(*r.body, 8 << 20);
    ++kept;
    // Waiting on a timer suspends the coroutine and leaves the server's threads free for the other
    // connections. A blocking sleep here would occupy one of them.
    while (r.path == "/wait" && !open) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::string size = std::to_string(body ? body->size() : 0);
    co_await respond(w, 200, size);
  });
  // Taken before any client connects, as the level that the process has to come back to at the
  // end.
  const std::size_t start = ServerMemory::held();
  // Room for 3 MiB lets one body of 2 MiB in, but not a second one, since the two need 4 MiB.
  zk::test::ScopedMemoryLimit limit(3 << 20);
  const std::string body(2 << 20, 'b');
  // One connection keeps 2 MiB...
  auto holder = connect();
  ASSERT_TRUE(holder->send(buildRequest("POST", "/wait", {}, body)));
  // Waits up to 5 s. The second request may go out only once the first body is counted, or either
  // of the two could be the one refused.
  for (int i = 0; i < 1000 && kept == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(kept, 1);
  // ...another may not keep 2 MiB more.
  auto refused = connect();
  RawResponse r = refused->roundTrip(buildRequest("POST", "/now", {}, body));
  // The handler never answers 413, so this comes from the server, in place of whatever the handler
  // would have sent.
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "413 Request Entity Too Large");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(refused->waitForClose(5s));
  // Requests that keep less are served meanwhile.
  EXPECT_EQ(fetch(buildRequest("POST", "/now", {}, std::string(1000, 's'))).body, "1000");
  open = true;
  // The body that was already held is not affected by the refusal of the other.
  EXPECT_EQ(holder->readResponse().body, std::to_string(body.size()));
  // Once answered, what they kept is given back.
  EXPECT_EQ(holder->roundTrip(buildRequest("POST", "/now", {}, body)).body, std::to_string(body.size()));
  // The memory is given back on the server's threads, possibly after the client has its answer,
  // hence the wait. The holder is still connected here, so an idle connection keeps nothing of the
  // budget.
  EXPECT_EQ(zk::test::heldOnceSettledAt(start), start);
}

TEST_F(Http1Server, BodyLeftUnreadWhenTheResponseBeginsCannotBeReadLater) {
  std::promise<std::string> outcome;
  serve([&outcome](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // The GET at the end has to return here, because a promise accepts a value only once.
    if (r.method != "POST") co_return;
    std::array<char, 10> part{};
    // Takes at most 10 of the 1000 bytes, so there is surely some body left when the response
    // begins.
    co_await r.body->read_some(part);
    std::string big(20000, 'x');
    co_await w.write(big);  // more than is held back: the response begins, the server takes the rest of the body
    try {
      // The read has to throw. Returning zero bytes would look to the handler like a body that
      // ended normally.
      co_await r.body->read_some(part);
      outcome.set_value("read on");
    } catch (const std::exception&) {
      outcome.set_value("refused");
    }
  });
  auto client = connect();
  RawResponse r = client->roundTrip(buildRequest("POST", "/", {}, std::string(1000, 'b')));
  // The handler catches the refused read, so the response it had begun is still completed.
  EXPECT_EQ(r.body.size(), 20000u);
  EXPECT_EQ(outcome.get_future().get(), "refused");
  EXPECT_EQ(client->roundTrip(buildRequest("GET", "/")).status, 200);  // the body was drained
}

TEST_F(Http1Server, HeadAndBodilessStatusesSendNoBody) {
  serve([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/declared") w.headers().set("Content-Length", "5");
    if (r.path == "/204") co_await w.write_head(204);
    if (r.path == "/304") {
      // A 304 may state the length that the full answer would have, so this value is passed on
      // although no body follows.
      w.headers().set("Content-Length", "10");
      co_await w.write_head(304);
    }
    // Runs for every path, also after the head of a 204 or 304 has gone out. The server has to
    // drop these bytes by itself.
    co_await w.write("hello");
  });
  auto client = connect();
  // The second argument tells the client not to wait for a body in spite of the length in the
  // head.
  RawResponse head = client->roundTrip(buildRequest("HEAD", "/"), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "5");  // what a GET carries
  RawResponse declared = client->roundTrip(buildRequest("HEAD", "/declared"), true);
  EXPECT_EQ(declared.header("Content-Length"), "5");
  RawResponse no_content = client->roundTrip(buildRequest("GET", "/204"));
  EXPECT_EQ(no_content.status, 204);
  EXPECT_FALSE(no_content.header("Content-Length").has_value());
  EXPECT_FALSE(no_content.header("Transfer-Encoding").has_value());
  RawResponse not_modified = client->roundTrip(buildRequest("GET", "/304"));
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.header("Content-Length"), "10");
  // Any stray body byte would have spoiled this response.
  RawResponse get = client->roundTrip(buildRequest("GET", "/"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello");
}

TEST_F(Http1Server, EveryResponseCarriesADate) {
  serve([](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await respond(w, 200, "x"); });
  // The three requests take three ways to an answer: through the handler, through the server's own
  // reply to OPTIONS *, and through the refusal of a malformed request.
  for (std::string request : {buildRequest("GET", "/"), std::string("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"),
                              std::string("BAD\r\n\r\n")}) {
    RawResponse r = fetch(request);
    auto date = r.header("Date");
    ASSERT_TRUE(date.has_value()) << request;
    auto when = parseHttpDate(*date);
    ASSERT_TRUE(when.has_value()) << *date;
    // The wide tolerance checks that the date is current without depending on how fast the test
    // runs.
    EXPECT_LT(std::abs(*when - static_cast<std::int64_t>(std::time(nullptr))), 3600) << *date;
  }
}

TEST_F(Http1Server, ResponseFramingFollowsWhatTheHandlerWrote) {
  std::string piece(10000, 'p');
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // A handler that writes nothing still gives a complete answer: status 200 with length 0.
    if (r.path == "/empty") co_return;
    if (r.path == "/small") {
      // These 31 bytes are held back until the handler returns. By then the whole body is known,
      // so the server can state its length, and it derives the content type from the text.
      co_await w.write("<html><body>small</body></html>");
      co_return;
    }
    // Together 50000 bytes, more than is held back. The head has to go out before the total is
    // known, which leads to chunked coding.
    for (int i = 0; i < 5; ++i) co_await w.write(piece);
  });
  auto client = connect();
  RawResponse empty = client->roundTrip(buildRequest("GET", "/empty"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Length"), "0");
  RawResponse small = client->roundTrip(buildRequest("GET", "/small"));
  EXPECT_EQ(small.header("Content-Length"), "31");
  EXPECT_EQ(small.header("Content-Type"), "text/html; charset=utf-8");
  RawResponse large = client->roundTrip(buildRequest("GET", "/large"));
  EXPECT_TRUE(large.chunked);
  EXPECT_EQ(large.body.size(), 5 * piece.size());

  auto old = connect();
  RawResponse streamed = old->roundTrip("GET /large HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  // The client asked for keep-alive, but HTTP/1.0 has no chunked coding and the length is unknown,
  // so only closing can mark the end of the body.
  EXPECT_TRUE(streamed.close_delimited);
  EXPECT_FALSE(streamed.header("Transfer-Encoding").has_value());
  EXPECT_EQ(streamed.body.size(), 5 * piece.size());
}

TEST_F(Http1Server, DeclaredLengthBoundsTheBody) {
  serve([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.headers().set("Content-Length", "10");
    // The long text has 15 bytes, of which the 10 declared ones are sent. The short one has 5, so
    // 5 are missing when the handler returns.
    co_await w.write(r.path == "/long" ? "0123456789extra" : "01234");
  });
  auto client = connect();
  // Both requests go out at once, so any byte past the tenth would be read as the start of the
  // second response.
  ASSERT_TRUE(client->send(buildRequest("GET", "/long") + buildRequest("GET", "/long")));
  EXPECT_EQ(client->readResponse().body, "0123456789");
  EXPECT_EQ(client->readResponse().body, "0123456789");  // the extra bytes never went out
  // Too short: only closing tells the client the body ended.
  EXPECT_THROW(client->roundTrip(buildRequest("GET", "/short")), ConnectionClosed);
}

TEST_F(Http1Server, HeaderValuesCannotStartNewHeaderLines) {
  serve([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.headers().set("X-Echo", "a\r\nInjected: yes");
    w.headers().set("Bad Name", "x");
    co_await respond(w, 200, "ok");
  });
  RawResponse r = fetch(buildRequest("GET", "/"));
  EXPECT_EQ(r.status, 200);
  // The carriage return and the line feed each become one blank, which gives two blanks and keeps
  // the rest inside the same value.
  EXPECT_EQ(r.header("X-Echo"), "a  Injected: yes");
  EXPECT_FALSE(r.header("Injected").has_value());
  // A value can be repaired with blanks, but a field whose name contains a space is left out
  // altogether.
  EXPECT_FALSE(r.header("Bad Name").has_value());
}

TEST_F(Http1Server, ALineBreakAnywhereInALongValueBecomesABlank) {
  // Values are scanned several bytes at a time: a break in every position of
  // a block, and in the bytes after the last whole block, is found.
  serve([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // The test steers the handler through the target: /7?cr puts a carriage return at index 7.
    const std::size_t at = std::stoul(r.path.substr(1));
    const char brk = r.raw_query == "cr" ? '\r' : '\n';
    std::string value(21, 'v');
    value[at] = brk;
    // If the break survived, these four characters would start a header line named X-I. For a
    // break at index 16 they fill indexes 17 to 20, the last of the 21, so 16 is the highest
    // position that can be tried.
    value.replace(at + 1, 4, "X-I:");
    w.headers().set("X-Echo", value);
    co_await respond(w, 200, "ok");
  });
  for (std::size_t at = 1; at <= 16; ++at) {
    for (const char* kind : {"cr", "lf"}) {
      SCOPED_TRACE("break at " + std::to_string(at) + ", " + kind);
      RawResponse r = fetch(buildRequest("GET", "/" + std::to_string(at) + "?" + kind));
      EXPECT_EQ(r.status, 200);
      std::string expected(21, 'v');
      // Only the break itself changes. The length of the value and the characters around it stay
      // as they were.
      expected[at] = ' ';
      expected.replace(at + 1, 4, "X-I:");
      EXPECT_EQ(r.header("X-Echo"), expected);
      EXPECT_FALSE(r.header("X-I").has_value());
    }
  }
}

TEST_F(Http1Server, MalformedOrAmbiguousRequestsAreRefusedAndTheConnectionClosed) {
  serve(describeRequest);
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  // A valid Host header is added where the case is about something else, so that its absence
  // cannot be the reason for the refusal.
  const std::string host = "Host: x\r\n";
  // A length together with a transfer coding, or two different lengths, leaves open where the body
  // ends, and two readers could split the stream at different places. Such requests are refused in
  // either order of the headers. A header value continued on the next line is refused even if the
  // joined value would be valid. With no length in conflict, an HTTP/1.1 request with an
  // unsupported coding gets 501 rather than 400.
  const std::vector<Case> cases = {
      {"GET\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1 extra\r\n" + host + "\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/2.0\r\n" + host + "\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\n" + host + "NoColon\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\n" + host + "Bad Name: 1\r\n\r\n", 400, "400 Bad Request"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "400 Bad Request"},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400,
       "400 Bad Request"},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400,
       "400 Bad Request"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400,
       "400 Bad Request"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 5, 6\r\n\r\nhello!", 400, "400 Bad Request"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: five\r\n\r\n", 400, "400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\n" + host + "\r\n", 400, "400 Bad Request"},
      {"GET /a%00b HTTP/1.1\r\n" + host + "\r\n", 400, "400 Bad Request"},
      {"GET /a#b HTTP/1.1\r\n" + host + "\r\n", 400, "400 Bad Request"},
      {"GET /api/v1/users#/auth/login HTTP/1.1\r\n" + host + "\r\n", 400, "400 Bad Request"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400, "400 Bad Request"},
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "400 Bad Request"},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding:\r\n chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400,
       "400 Bad Request"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length:\r\n\t5\r\n\r\nhello", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\n" + host + "X-Note: one\r\n two\r\n\r\n", 400, "400 Bad Request"},
      {"GET nohost HTTP/1.1\r\n" + host + "\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request: too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "400 Bad Request: malformed Host header"},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       "Unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\n" + host + "Expect: teapot\r\nContent-Length: 1\r\n\r\nx", 417, ""},
  };
  for (const Case& c : cases) {
    // Each case needs its own connection, because every refusal ends the one it came on.
    auto client = connect();
    RawResponse r = client->roundTrip(c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    EXPECT_EQ(r.header("Connection"), "close") << c.request;
    EXPECT_TRUE(client->waitForClose(5s)) << c.request;
  }
  // All refusals are decided before the handler is called.
  EXPECT_EQ(calls_, 0);
}

// Reads the body as the API gateway does: a body that cannot be read is the
// gateway's own failure, answered 500.
asio::awaitable<void> answerUnreadableBodyWith500(ResponseWriter& w, Request& r) {
  // The result is kept in a flag because co_await is not allowed inside a catch block, so the
  // answer has to be sent after it.
  bool failed = false;
  try {
    co_await readAll(*r.body, 1 << 20);
  } catch (const std::exception&) {
    failed = true;
  }
  co_await respond(w, failed ? 500 : 200, failed ? "500 from the handler" : "read");
}

TEST_F(Http1Server, BrokenRequestBodyIsTheClientsFaultWhateverTheHandlerAnswers) {
  struct Case {
    const char* what;
    std::string request;
    bool shutdown_write;  // the client ends its sending side after the request
    int status;
    std::string body;  // of a refusal
  };
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string bad = "400 Bad Request: malformed or incomplete request body";
  // The same bytes can lead to two answers. After "5" and "hel", a client that ends its sending
  // side has cut the body off, which gives 400. One that just falls silent runs into the time
  // limit, which gives 408. In the case with size 3, the decoder takes "hel" and then finds "lo"
  // where the line break should be.
  const std::vector<Case> cases = {
      {"junk after a chunk size", chunked + "5x\r\nhello\r\n0\r\n\r\n", false, 400, bad},
      {"chunk data longer than its size", chunked + "3\r\nhello\r\n0\r\n\r\n", false, 400, bad},
      {"chunk size that is no number", chunked + "zz\r\nhello\r\n0\r\n\r\n", false, 400, bad},
      {"chunked body cut off", chunked + "5\r\nhel", true, 400, bad},
      {"sized body cut off", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", true, 400, bad},
      {"sized body that stops", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false, 408,
       "408 Request Timeout"},
      {"chunked body that stops", chunked + "5\r\nhel", false, 408, "408 Request Timeout"},
      {"sound body", chunked + "4\r\nbody\r\n0\r\n\r\n", false, 200, ""},
  };
  // The handler that lets the failure escape is answered the same way.
  for (Handler handler : {Handler(answerUnreadableBodyWith500), Handler(describeRequest)}) {
    // The read limit of 300 ms is what ends the two cases in which the body just stops. Each round
    // replaces the server of the round before.
    serve(handler, 300ms);
    ::testing::internal::CaptureStderr();
    for (const Case& c : cases) {
      auto client = connect();
      ASSERT_TRUE(client->send(c.request)) << c.what;
      // Only the sending direction ends, so the client can still read the answer.
      if (c.shutdown_write) client->shutdownWrite();
      RawResponse r = client->readResponse();
      // One handler answers 500 and the other lets the exception out. The expected status is the
      // same for both, so the server's own answer replaces theirs.
      EXPECT_EQ(r.status, c.status) << c.what;
      // The two handlers answer a sound body with different texts, and the connection stays open,
      // so the checks below do not apply.
      if (c.status == 200) continue;
      EXPECT_EQ(r.body, c.body) << c.what;
      EXPECT_EQ(r.header("Connection"), "close") << c.what;
      EXPECT_TRUE(client->waitForClose(5s)) << c.what;
    }
    // The client's fault is not the server's news.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(Http1Server, OversizedRequestHeadIs431) {
  serve(describeRequest);
  // A head of 1 MiB is served...
  RawResponse fits = fetch(buildRequest("GET", "/", {{"X-Big", std::string(1 << 20, 'b')}}));
  EXPECT_EQ(fits.status, 200);
  // ...one past 1 MiB and 4 KiB is not.
  auto client = connect();
  // The value alone fills 1 MiB and 4 KiB. The request line and the other fields push the head
  // past that.
  RawResponse r = client->roundTrip(buildRequest("GET", "/", {{"X-Big", std::string((1 << 20) + 4096, 'b')}}));
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(client->waitForClose(5s));
  // Only the request that fitted reached the handler.
  EXPECT_EQ(calls_, 1);
}

// The asterisk stands for the server as a whole and not for a resource, so no handler is asked.
// OPTIONS with a path goes to the handler like any other method.
TEST_F(Http1Server, OptionsAsteriskIsAnsweredByTheServer) {
  serve(describeRequest);
  auto client = connect();
  RawResponse r = client->roundTrip("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(calls_, 0);
  // The connection goes on.
  EXPECT_EQ(client->roundTrip(buildRequest("OPTIONS", "/x")).status, 200);
  EXPECT_EQ(calls_, 1);
}

TEST_F(Http1Server, SendFileServesTheFileBytes) {
  // An array and not a literal, because mkstemp writes the chosen name over the X characters.
  char path[] = "/tmp/zk-send-file-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content(3 << 20, '\0');
  std::mt19937 random(11);
  // Takes any byte value, including zero and line breaks, so a transfer that treated the content
  // as text would show.
  for (char& c : content) c = static_cast<char>(random());
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  std::string file = path;
  // The path is captured by value, and every request opens its own descriptor, so requests share
  // neither a descriptor nor a file position.
  serve([file](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    ::fstat(in, &info);
    std::uint64_t offset = 0;
    auto length = static_cast<std::uint64_t>(info.st_size);
    if (r.path == "/part") {
      // Starting inside the file shows that the offset is respected: the expected bytes are those
      // from 1000 up to, but not including, 6000.
      offset = 1000;
      length = 5000;  // no Content-Length: chunked
    } else {
      w.headers().set("Content-Length", std::to_string(length));
    }
    w.headers().set("Content-Type", "application/octet-stream");
    // The descriptor has to stay open until this await is finished, so it is closed only on the
    // next line.
    co_await w.send_file(in, offset, length);
    ::close(in);
  });
  auto client = connect();
  RawResponse whole = client->roundTrip(buildRequest("GET", "/"));
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(whole.body == content);
  RawResponse part = client->roundTrip(buildRequest("GET", "/part"));
  EXPECT_TRUE(part.chunked);
  EXPECT_TRUE(part.body == content.substr(1000, 5000));
  RawResponse head = client->roundTrip(buildRequest("HEAD", "/"), true);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(content.size()));
  // If file bytes had followed the answer to HEAD, this response on the same connection would be
  // misread.
  EXPECT_EQ(client->roundTrip(buildRequest("GET", "/part")).body.size(), 5000u);
  unlink(path);
}

TEST_F(Http1Server, HandlerExceptionBeforeTheHeadIs500AndALine) {
  serve([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/after") {
      // 100000 bytes are declared but only 20000 written before the exception, so the client can
      // tell that the body is incomplete.
      w.headers().set("Content-Length", "100000");
      std::string part(20000, 'x');  // more than is held back: the head goes out
      co_await w.write(part);
    }
    // For /before nothing has gone out yet, so the server can still send a 500. For /after the
    // status is already on its way and only closing is left.
    throw std::runtime_error("boom");
  });
  ::testing::internal::CaptureStderr();
  RawResponse r = fetch(buildRequest("GET", "/before"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "500 Internal Server Error");
  // After the head: the client sees the connection end inside the body.
  EXPECT_THROW(fetch(buildRequest("GET", "/after")), ConnectionClosed);
  std::string errors = ::testing::internal::GetCapturedStderr();
  // The line names the peer by address and port and carries the text of the exception, which the
  // client does not get to see.
  EXPECT_THAT(errors, ::testing::ContainsRegex(
                          "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} http: exception serving "
                          "127\\.0\\.0\\.1:[0-9]+: boom\n"));
}

TEST_F(Http1Server, ReadTimeoutCutsSlowAndIdleClients) {
  // With a limit of 300 ms each block below leaves one client waiting at a different stage: before
  // the first byte, inside the head, inside the body, and between two requests.
  serve(describeRequest, 300ms);
  ::testing::internal::CaptureStderr();
  {
    auto silent = connect();  // never sends a byte
    EXPECT_TRUE(silent->waitForClose(10s));
  }
  {
    auto partial = connect();
    // The blank line that ends the head is missing, so the request never becomes complete.
    ASSERT_TRUE(partial->send("GET / HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(partial->waitForClose(10s));
  }
  {
    // Never silent, but the head never ends: the limit is for the whole head.
    auto trickle = connect();
    ASSERT_TRUE(trickle->send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    bool closed = false;
    // One byte arrives about every 100 ms, well within the 300 ms. A limit that started anew with
    // each byte would never cut this client. The loop gives up after 100 rounds, roughly 10 s. A
    // failed send also counts as closed.
    for (int i = 0; i < 100 && !closed; ++i) closed = !trickle->send("a") || trickle->waitForClose(100ms);
    EXPECT_TRUE(closed);
  }
  {
    // The body stops short of its length: the client's fault, told as such.
    auto slow_body = connect();
    ASSERT_TRUE(slow_body->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    RawResponse r = slow_body->readResponse();
    // The head is complete here, so there is a request to answer, and the client is told why
    // before the connection closes.
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.body, "408 Request Timeout");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(slow_body->waitForClose(10s));
  }
  {
    auto idle = connect();
    EXPECT_EQ(idle->roundTrip(buildRequest("GET", "/")).status, 200);
    // The limit also covers the wait for a next request, so a connection that was served properly
    // is cut as well once it stays idle.
    EXPECT_TRUE(idle->waitForClose(10s));
  }
  // Routine: nothing worth a line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A connection quiet for more than a moment waits on in a lighter form (no
// coroutine while it waits): it still serves what comes next, pipelined or
// not, and is still cut at the read time limit, counted from when it fell
// quiet.
TEST_F(Http1Server, AConnectionQuietForAWhileServesOnAndIsCutOnTime) {
  using Clock = std::chrono::steady_clock;
  // The limit is longer than either pause of 1 s, so the connection survives both, and long enough
  // that the pauses fall into the lighter form of waiting.
  serve(describeRequest, 2500ms);
  ::testing::internal::CaptureStderr();
  auto quiet = connect();
  EXPECT_EQ(field(quiet->roundTrip(buildRequest("GET", "/first")).body, "target"), "/first");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(field(quiet->roundTrip(buildRequest("GET", "/second")).body, "target"), "/second");
  std::this_thread::sleep_for(1s);
  // Both requests arrive together while the connection waits in its lighter form. What was read
  // beyond the third request must not be lost on the way back to normal serving.
  ASSERT_TRUE(quiet->send(buildRequest("GET", "/third") + buildRequest("POST", "/fourth", {}, "abc")));
  EXPECT_EQ(field(quiet->readResponse().body, "target"), "/third");
  RawResponse fourth = quiet->readResponse();
  EXPECT_EQ(field(fourth.body, "target"), "/fourth");
  EXPECT_EQ(field(fourth.body, "body"), "abc");
  // The clock starts when the client has read the answer, and the server's own count may have
  // begun a little earlier. The lower bound is therefore 2000 ms and not the full 2500 ms.
  auto fell_quiet = Clock::now();
  EXPECT_TRUE(quiet->waitForClose(10s));
  auto waited = Clock::now() - fell_quiet;
  EXPECT_GE(waited, 2000ms);
  // The upper bound leaves room for a slow machine but still shows that the wait was not started
  // over for a second full limit.
  EXPECT_LT(waited, 5000ms);

  // One that never sends a byte is cut too.
  auto silent = connect();
  EXPECT_TRUE(silent->waitForClose(10s));
  // Routine: nothing worth a line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Http1Server, WriteTimeoutEndsAResponseTheClientDoesNotRead) {
  std::promise<std::string> outcome;
  serve(
      [&outcome](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        std::string chunk(1 << 20, 'w');
        try {
          // Up to 1 GiB in all, far more than the socket buffers take in, so a write has to stall
          // when the client does not read.
          for (int i = 0; i < 1024; ++i) co_await w.write(chunk);
          outcome.set_value("wrote everything");
        } catch (const std::exception& e) {
          outcome.set_value(std::string("failed: ") + e.what());
          // Thrown again so that the server, too, learns that the response failed.
          throw;
        }
      },
      {}, 300ms);
  auto client = connect();
  int small = 4096;
  // A small receive buffer makes the server's writes stall sooner.
  setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(client->send(buildRequest("GET", "/")));
  auto result = outcome.get_future();
  // The wait is bounded, so a write that never ends fails the test instead of hanging it.
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_THAT(result.get(), HasSubstr("failed"));
  EXPECT_TRUE(client->waitForClose(10s));
}

TEST_F(Http1Server, SilentClientsDoNotHoldUpOthers) {
  // With a single thread, a blocking wait for any one client would keep the last request from
  // being served.
  serve(describeRequest, {}, {}, 1);  // one thread, no time limits
  std::vector<std::unique_ptr<RawHttpClient>> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(connect());
  auto half = connect();
  // The head is complete, so the handler is already running and waits for the 91 bytes that are
  // missing from the body.
  ASSERT_TRUE(half->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly some"));
  EXPECT_EQ(fetch(buildRequest("GET", "/served")).status, 200);
}

// Standard error led into a pipe that the test reads while the server runs.
class StderrPipe {
 public:
  StderrPipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    // Keeps a second descriptor for the real standard error, because the dup2 that follows closes
    // the original.
    saved_ = dup(STDERR_FILENO);
    dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrPipe() {
    // Harmless if the test has already called restore(), since saved_ is then -1 and nothing is
    // done twice.
    restore();
    close(fds_[0]);
  }
  void restore() {
    if (saved_ < 0) return;
    // Standard error is put back before the saved copy is closed. This also drops one of the two
    // descriptors for the pipe's writing end, and fds_[1] below is the other.
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fds_[1]);
    saved_ = -1;
  }
  // Reads until what arrived contains `needle`; false after `limit`.
  bool waitFor(std::string_view needle, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so output that keeps arriving without the needle cannot extend
    // the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    while (text.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fds_[0], POLLIN, 0};
      // A result of 0 from poll means the time is up and a negative one means an error; both end
      // the wait with false.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      ssize_t n = read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) return false;
      // Everything read is kept, so a needle split over two reads is still found, and the test can
      // check the full text afterwards.
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Grows only in waitFor(); output that arrives later stays in the pipe.
  std::string text;

 private:
  int fds_[2] = {-1, -1};
  // A negative value means that standard error is not redirected, or no longer.
  int saved_ = -1;
};

TEST_F(Http1Server, RunningOutOfDescriptorsPausesAcceptingOnly) {
  serve(describeRequest);
  StderrPipe errors;
  // The client's socket is created before the limit is lowered, because afterwards no new
  // descriptor can be had in this process, which is shared by client and server.
  int socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket_fd, 0);
  RawHttpClient client(socket_fd, 10s);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(server_->address().substr(server_->address().rfind(':') + 1))));

  // Every descriptor below the lowest free one is taken: with the limit
  // there, the server cannot accept the connection.
  int lowest = dup(STDIN_FILENO);
  close(lowest);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // New descriptors have to be below the limit. If 20 is the lowest free number, 0 to 19 are in
  // use, and a limit of 20 leaves none to give out. Descriptors that are already open go on
  // working.
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // This succeeds without an accept, because the system completes the connection and queues it at
  // the listening socket.
  int connected = ::connect(socket_fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  bool logged = errors.waitFor("too many open files", 10s);
  // The limit and standard error are put back before the first check on the results. A failure
  // below would otherwise leave the test process without descriptors and its message in the pipe.
  setrlimit(RLIMIT_NOFILE, &saved);
  errors.restore();

  ASSERT_EQ(connected, 0);
  EXPECT_TRUE(logged);
  EXPECT_THAT(errors.text, HasSubstr("http: Accept error: accept tcp " + server_->address() + ": accept: "));
  // Once descriptors are free again the waiting connection is served.
  EXPECT_EQ(client.roundTrip(buildRequest("GET", "/later")).status, 200);
}

TEST(ServerListen, AnAddressInUseEndsServingWithABindError) {
  ServerOptions first;
  first.address = "127.0.0.1:0";
  first.handler = describeRequest;
  first.threads = 1;
  Server taken(first, plainHttp1());
  ASSERT_FALSE(taken.start().has_value());

  ServerOptions second = first;
  // The copied options still ask for port 0, which would find another free port. The second server
  // needs the exact address that the first one holds.
  second.address = taken.address();
  Status result = listenAndServe(second);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->message(), "listen tcp " + taken.address() + ": bind: address already in use");
}

TEST(ServerListen, ReportsTheBoundAddressAndStops) {
  ServerOptions options;
  options.address = "127.0.0.1:0";
  options.handler = describeRequest;
  std::string reported;
  // The callback writes to a local variable without a lock, and the test reads it only after
  // start() has returned.
  options.on_listening = [&](const std::string& address) { reported = address; };
  Server server(options, plainHttp1());
  ASSERT_FALSE(server.start().has_value());
  // The report has to come before start() returns, as nothing here waits for it.
  EXPECT_EQ(reported, server.address());
  EXPECT_THAT(reported, ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_NE(reported, "127.0.0.1:0");
  EXPECT_EQ(RawHttpClient(reported).roundTrip(buildRequest("GET", "/")).status, 200);
  // wait() blocks this thread until the server ends, so the stop has to come from another one. A
  // requested stop is not an error, so the status stays empty.
  std::thread stopper([&] { server.stop(); });
  EXPECT_FALSE(server.wait().has_value());
  stopper.join();
}

TEST(ServerListen, EachConnectionIsSetUpOnTheThreadThatServesIt) {
  // A connection's objects are made where it lives, not where it was
  // accepted: otherwise every connection leaves a piece of the accepting
  // thread's memory in use between those of the others.
  ServerOptions options;
  options.address = "127.0.0.1:0";
  options.threads = 2;
  options.handler = describeRequest;
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, std::thread::id>> threads;  // set up on, served on
  // This outer lambda is an ordinary function, so its body runs as soon as it is called, on the
  // thread that sets the connection up.
  ConnectionServer serve = [&](tcp::socket socket, std::string remote_address,
                               std::shared_ptr<const ConnectionSettings> settings) -> asio::awaitable<void> {
    const std::thread::id set_up_on = std::this_thread::get_id();
    // The inner lambda is the coroutine, and its body starts only when the awaitable is run. It
    // captures nothing and gets everything as parameters, because those are kept in the
    // coroutine's frame while the closure object is gone once the outer lambda returns.
    return [](std::thread::id set_up_on, auto* mutex, auto* threads, ConnectionServer inner, tcp::socket socket,
              std::string remote_address, std::shared_ptr<const ConnectionSettings> settings) -> asio::awaitable<void> {
      {
        // The lock ends with this block, before the co_await, so it is not held while the
        // connection is served.
        std::lock_guard lock(*mutex);
        threads->emplace_back(set_up_on, std::this_thread::get_id());
      }
      co_await inner(std::move(socket), std::move(remote_address), std::move(settings));
    }(set_up_on, &mutex, &threads, plainHttp1(), std::move(socket), std::move(remote_address), std::move(settings));
  };
  Server server(options, serve);
  ASSERT_FALSE(server.start().has_value());
  // Eight connections one after another, with two threads to spread them over.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(RawHttpClient(server.address()).roundTrip(buildRequest("GET", "/")).status, 200);
  }
  // The server is stopped before the recorded pairs are examined.
  server.stop();
  std::lock_guard lock(mutex);
  ASSERT_EQ(threads.size(), 8u);
  for (const auto& [set_up_on, served_on] : threads) EXPECT_EQ(set_up_on, served_on);
}

// Every connection gets no-delay and keep-alive probes after 15 s, every
// 15 s, and is named by its peer's address and port.
TEST(ServerListen, ConnectionsAreSetUpAndNamedByTheirPeer) {
  ServerOptions options;
  options.address = "127.0.0.1:0";
  options.threads = 1;
  options.handler = describeRequest;
  // Can be set only once, which is enough because the test makes a single connection.
  std::promise<std::pair<std::vector<int>, std::string>> seen;
  ConnectionServer serve = [&](tcp::socket socket, std::string remote_address,
                               std::shared_ptr<const ConnectionSettings>) -> asio::awaitable<void> {
    std::vector<int> values;
    const std::pair<int, int> asked[] = {{IPPROTO_TCP, TCP_NODELAY}, {SOL_SOCKET, SO_KEEPALIVE},
                                         {IPPROTO_TCP, TCP_KEEPIDLE}, {IPPROTO_TCP, TCP_KEEPINTVL}};
    for (auto [level, name] : asked) {
      // Starts at -1, so an option that cannot be read shows up as a wrong value in the
      // comparison.
      int value = -1;
      socklen_t size = sizeof(value);
      getsockopt(socket.native_handle(), level, name, &value, &size);
      values.push_back(value);
    }
    seen.set_value({values, remote_address});
    // The coroutine ends without answering, since the test looks only at the socket's options and
    // the name it was given.
    co_return;
  };
  Server server(options, serve);
  ASSERT_FALSE(server.start().has_value());
  asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(std::stoi(server.address().substr(10)))));
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const auto [values, remote_address] = future.get();
  // The values are in the order in which they were asked: no-delay on, keep-alive on, then the
  // idle time and the interval in seconds.
  EXPECT_EQ(values, (std::vector<int>{1, 1, 15, 15}));
  EXPECT_EQ(remote_address, "127.0.0.1:" + std::to_string(client.local_endpoint().port()));
  server.stop();
}

}  // namespace
}  // namespace zk::http
