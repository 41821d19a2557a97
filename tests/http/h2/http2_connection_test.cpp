// HTTP/2 through the platform as clients see it: an in-process HTTPS server
// with small test handlers behind the same Handler interface as HTTP/1.1,
// and an nghttp2 client that sends exactly the frames a test chooses.
#include "http/h2/http2_connection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <thread>

#include "http/client_gone.hpp"
#include "http/h2/http2_session.hpp"
#include "http/h2/http2_raw_frames.hpp"
#include "http/h2/http2_test_client.hpp"
#include "http/scoped_memory_limit.hpp"
#include "http/server_memory.hpp"
#include "http/tls/tls_test_server.hpp"
#include "support/process.hpp"

namespace zk::http {
namespace {

using namespace std::chrono_literals;
using test::Http2TestClient;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Optional;

namespace asio = boost::asio;

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string randomBytes(std::size_t n) {
  std::mt19937 rng(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Answers with what the request looked like.
asio::awaitable<void> describeRequest(ResponseWriter& w, Request& r) {
  auto length = r.body->content_length();
  auto body = co_await readAll(*r.body, 1 << 20);
  std::string out = "method=" + r.method + "\ntarget=" + r.target + "\npath=" + r.path + "\nraw_path=" + r.raw_path +
                    "\nraw_query=" + r.raw_query + "\nhas_query=" + (r.has_query ? "yes" : "no") +
                    "\nhost=" + r.host + "\ntls=" + (r.tls ? "yes" : "no") +
                    "\nprotocol=" + (r.protocol == Protocol::HTTP2 ? "2" : "1") + "\nheaders=";
  for (const auto& f : r.headers) out += f.name + ":" + f.value + ";";
  out += "\nlength=" + (length ? std::to_string(*length) : std::string("none"));
  out += "\nbody=" + body.value_or("<too long>");
  co_await respond(w, 200, out);
}

TEST(Http2, RequestReachesTheHandlerAsOnHttp11) {
  test::TlsTestServer server(describeRequest);
  Http2TestClient client(server.port());
  Http2TestClient::Request get;
  get.path = "/a%20b/c?x=1&y";
  get.authority = "example.test:8443";
  get.headers = {{"x-thing", "one"}, {"cookie", "a=1"}, {"accept", "*/*"}, {"cookie", "b=2"}};
  auto id = client.submit(get);
  Http2TestClient::Request post;
  post.method = "POST";
  post.path = "/form";
  post.headers = {{"content-type", "text/plain"}, {"content-length", "5"}};
  post.body = "hello";
  auto post_id = client.submit(post);
  Http2TestClient::Request no_length = post;
  no_length.headers = {};
  auto no_length_id = client.submit(no_length);
  ASSERT_TRUE(client.finishAll());

  auto& r = client.response(id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "method=GET\ntarget=/a%20b/c?x=1&y\npath=/a b/c\nraw_path=/a%20b/c\nraw_query=x=1&y\nhas_query=yes\n"
            "host=example.test:8443\ntls=yes\nprotocol=2\nheaders=x-thing:one;accept:*/*;cookie:a=1; b=2;\n"
            "length=0\nbody=");
  EXPECT_THAT(client.response(post_id).body, HasSubstr("\nlength=5\nbody=hello"));
  EXPECT_THAT(client.response(no_length_id).body, HasSubstr("\nlength=none\nbody=hello"));
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  EXPECT_TRUE(r.header("date"));

  // What the server announced.
  EXPECT_THAT(client.serverSetting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), Optional(100u));
  EXPECT_THAT(client.serverSetting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), Optional((1u << 20) + 4096));
}

TEST(Http2, RequestsTheServerAnswersItself) {
  test::TlsTestServer server(describeRequest);
  Http2TestClient client(server.port());
  struct Case {
    const char* what;
    Http2TestClient::Request request;
    int status;               // 0: the stream is reset
    std::string body;         // the whole body, or a part of it
    std::uint32_t close_code;
  };
  Http2TestClient::Request options;
  options.method = "OPTIONS";
  options.path = "*";
  Http2TestClient::Request host_header;
  host_header.authority = "";
  host_header.headers = {{"host", "from-header.test"}};
  Http2TestClient::Request no_host;
  no_host.authority = "";
  Http2TestClient::Request bad_host;
  bad_host.authority = "a b";
  Http2TestClient::Request bad_escape;
  bad_escape.path = "/%zz";
  Http2TestClient::Request fragment;
  fragment.path = "/api/v1/users#/auth/login";
  const Case cases[] = {
      {"OPTIONS *", options, 200, "", 0},
      {"Host instead of :authority", host_header, 200, "\nhost=from-header.test\n", 0},
      {"no host at all", no_host, 0, "", NGHTTP2_PROTOCOL_ERROR},
      {"malformed authority", bad_host, 0, "", NGHTTP2_PROTOCOL_ERROR},
      {"malformed escape", bad_escape, 400, "400 Bad Request", 0},
      {"fragment in the path", fragment, 400, "400 Bad Request", 0},
  };
  for (const Case& c : cases) {
    auto id = client.submit(c.request);
    ASSERT_TRUE(client.finish(id));
    auto& r = client.response(id);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.close_code, c.close_code) << c.what;
    if (c.body.empty() || c.body.front() != '\n') {
      EXPECT_EQ(r.body, c.body) << c.what;
    } else {
      EXPECT_THAT(r.body, HasSubstr(c.body)) << c.what;
    }
  }
}

// Reads the body a chunk at a time and writes each chunk back at once.
asio::awaitable<void> echo(ResponseWriter& w, Request& r) {
  w.headers().set("Content-Type", "application/octet-stream");
  std::vector<char> chunk(7000);
  for (;;) {
    std::size_t n = co_await r.body->read_some(chunk);
    if (n == 0) break;
    co_await w.write(std::string_view(chunk.data(), n));
  }
}

TEST(Http2, BodiesStreamBothWaysPastTheFlowControlWindows) {
  test::TlsTestServer server(echo);
  Http2TestClient client(server.port());
  // Larger than the stream window (256 KiB), the connection window (1 MiB)
  // and the client's own window (64 KiB).
  const std::string body = randomBytes(3 << 20);
  Http2TestClient::Request post;
  post.method = "POST";
  post.body = body;
  auto id = client.submit(post);
  ASSERT_TRUE(client.finish(id));
  auto& r = client.response(id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.close_code, 0u);
  EXPECT_EQ(r.body.size(), body.size());
  EXPECT_TRUE(r.body == body);
  EXPECT_FALSE(r.header("content-length"));  // streamed: the end of the stream ends it
}

// A handler that reads its body only once the test lets it.
struct Gate {
  std::atomic<bool> open{false};
  asio::awaitable<void> wait() {
    while (!open) co_await sleepFor(2ms);
  }
};

TEST(Http2, WindowOpensOnlyAsTheHandlerReads) {
  Gate gate;
  test::TlsTestServer server([&gate](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await gate.wait();
    auto body = co_await readAll(*r.body, 8 << 20);
    // (Named: GCC 12 mishandles temporaries that live across co_await.)
    std::string size = std::to_string(body ? body->size() : 0);
    co_await respond(w, 200, size);
  });
  Http2TestClient client(server.port());
  Http2TestClient::Request post;
  post.method = "POST";
  post.body = std::string(1 << 20, 'x');
  // The stream window the server announces applies from the start.
  ASSERT_TRUE(client.runUntil([&] { return client.serverSetting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE).has_value(); }));
  auto id = client.submit(post);
  // Nothing is read: the client may send one stream window and no more.
  ASSERT_TRUE(client.runUntil([&] { return client.uploaded(id) > 0 && client.remoteWindow(id) == 0; }));
  EXPECT_EQ(client.uploaded(id), 256u * 1024);
  gate.open = true;
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.response(id).body, std::to_string(1 << 20));
}

TEST(Http2, BodyNobodyReadsGivesItsWindowBack) {
  test::TlsTestServer server([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/read") {
      auto body = co_await readAll(*r.body, 8 << 20);
      std::string size = std::to_string(body ? body->size() : 0);
      co_await respond(w, 200, size);
    } else {
      co_await respond(w, 200, "ignored");
    }
  });
  Http2TestClient client(server.port());
  // Together far more than the connection window: each unread body must
  // hand its share back.
  for (int i = 0; i < 4; ++i) {
    Http2TestClient::Request post;
    post.method = "POST";
    post.path = "/ignore";
    post.body = std::string(200 * 1024, 'y');
    post.release_limit = 100 * 1024;
    auto id = client.submit(post);
    ASSERT_TRUE(client.runUntil([&] { return client.response(id).status != 0; }));
    client.release(id);
    ASSERT_TRUE(client.finish(id));
    EXPECT_EQ(client.response(id).body, "ignored");
    // The request still had a body to send: the server ended it without error.
    EXPECT_EQ(client.response(id).close_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  }
  Http2TestClient::Request post;
  post.method = "POST";
  post.path = "/read";
  post.body = std::string(2 << 20, 'z');
  auto id = client.submit(post);
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.response(id).body, std::to_string(2 << 20));
}

class Http2Files : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = randomBytes(300 * 1024);
    dir_.write("data.bin", content_);
    dir_.write("page", "<html><body>hello</body></html>");
  }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  zk::test::TempDir dir_;
  std::string content_;
};

// Serves a file, or a range of it when the query says "offset,length".
Handler fileHandler(std::string directory) {
  return [directory](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    int fd = ::open((directory + r.path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      co_await respond(w, 404, "no such file");
      co_return;
    }
    struct stat st {};
    ::fstat(fd, &st);
    std::uint64_t offset = 0;
    std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    if (r.has_query) {
      auto comma = r.raw_query.find(',');
      offset = std::stoull(r.raw_query.substr(0, comma));
      length = std::stoull(r.raw_query.substr(comma + 1));
    }
    if (r.path != "/page") w.headers().set("Content-Type", "application/octet-stream");
    w.headers().set("Content-Length", std::to_string(length));
    std::exception_ptr failure;
    try {
      co_await w.send_file(fd, offset, length);
    } catch (...) {
      failure = std::current_exception();
    }
    ::close(fd);
    if (failure) std::rethrow_exception(failure);
  };
}

TEST_F(Http2Files, SendFileStreamsTheFileOrARangeOfIt) {
  test::TlsTestServer server(fileHandler(dir_.path()));
  Http2TestClient client(server.port());
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string length;
  };
  const Case cases[] = {
      {"GET", "/data.bin", content_, std::to_string(content_.size())},
      {"GET", "/data.bin?1000,200000", content_.substr(1000, 200000), "200000"},
      {"GET", "/data.bin?299000,1024", content_.substr(299000, 1024), "1024"},
      {"HEAD", "/data.bin", "", std::to_string(content_.size())},
  };
  for (const Case& c : cases) {
    Http2TestClient::Request request;
    request.method = c.method;
    request.path = c.target;
    auto id = client.submit(request);
    ASSERT_TRUE(client.finish(id));
    auto& r = client.response(id);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.close_code, 0u) << c.target;
    EXPECT_EQ(r.header("content-length"), c.length) << c.target;
    EXPECT_EQ(r.body.size(), c.body.size()) << c.target;
    EXPECT_TRUE(r.body == c.body) << c.target;
  }
  // Without a Content-Type the first bytes tell it.
  Http2TestClient::Request page;
  page.path = "/page";
  auto id = client.submit(page);
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.response(id).header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(client.response(id).body, "<html><body>hello</body></html>");
}

// Many answers at once, each framed in its turn into the connection's
// shared batches under the client's flow control: every body arrives whole,
// in order, on its own stream.
TEST_F(Http2Files, ConcurrentAnswersArriveWholeOnTheirOwnStreams) {
  auto body_of = [this](int n) {
    // Sizes from a few bytes to past the windows; contents differ per stream.
    std::size_t size = static_cast<std::size_t>(n * 2957 % 150000) + 1;
    std::size_t offset = static_cast<std::size_t>(n * 1009) % (content_.size() - size);
    return std::make_pair(offset, size);
  };
  auto files = fileHandler(dir_.path());
  test::TlsTestServer server([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    int n = std::stoi(r.path.substr(r.path.rfind('/') + 1));
    auto [offset, size] = body_of(n);
    std::string_view body(content_.data() + offset, size);
    switch (n % 3) {
      case 0:  // from the file
        r.path = "/data.bin";
        r.raw_query = std::to_string(offset) + "," + std::to_string(size);
        r.has_query = true;
        co_await files(w, r);
        break;
      case 1:  // in small writes
        w.headers().set("Content-Type", "application/octet-stream");
        for (std::size_t at = 0; at < body.size(); at += 1000) co_await w.write(body.substr(at, 1000));
        break;
      default:  // in one write
        w.headers().set("Content-Type", "application/octet-stream");
        co_await w.write(body);
        break;
    }
  });
  Http2TestClient client(server.port());
  // Each stream's window stays at 64 KiB: answers past it wait for updates.
  nghttp2_session_set_local_window_size(client.session(), NGHTTP2_FLAG_NONE, 0, 4 << 20);
  std::map<std::int32_t, int> streams;
  for (int n = 0; n < 90; ++n) {
    Http2TestClient::Request request;
    request.path = "/answer/" + std::to_string(n);
    streams[client.submit(request)] = n;
  }
  ASSERT_TRUE(client.finishAll());
  for (const auto& [id, n] : streams) {
    auto [offset, size] = body_of(n);
    auto& r = client.response(id);
    EXPECT_EQ(r.status, 200) << n;
    EXPECT_EQ(r.close_code, 0u) << n;
    EXPECT_EQ(r.body.size(), size) << n;
    EXPECT_TRUE(r.body == content_.substr(offset, size)) << n;
  }
}

TEST_F(Http2Files, FileShorterThanPromisedResetsTheStream) {
  test::TlsTestServer server(fileHandler(dir_.path()));
  Http2TestClient client(server.port());
  Http2TestClient::Request request;
  request.path = "/data.bin?300000,10000";  // past the end of the file
  ::testing::internal::CaptureStderr();
  auto id = client.submit(request);
  ASSERT_TRUE(client.finish(id));
  // Let the handler's failure be written before stderr is read back.
  Http2TestClient::Request next;
  next.path = "/page";
  auto next_id = client.submit(next);
  ASSERT_TRUE(client.finish(next_id));
  std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(client.response(id).close_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_LT(client.response(id).body.size(), 10000u);
  EXPECT_EQ(client.response(next_id).status, 200);
  EXPECT_THAT(diagnostics, HasSubstr("http2: exception serving 127.0.0.1:"));
  EXPECT_THAT(diagnostics, HasSubstr("pread"));
}

TEST(Http2, HeadAndBodylessStatusesCarryNoBody) {
  test::TlsTestServer server([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/204") {
      w.headers().set("Content-Length", "0");
      co_await w.write_head(204);
      co_return;
    }
    // A body written without a declared length.
    std::string bulk(100000, 'b');
    co_await w.write(bulk);
    co_await w.write("end");
  });
  Http2TestClient client(server.port());
  Http2TestClient::Request head;
  head.method = "HEAD";
  auto head_id = client.submit(head);
  Http2TestClient::Request get;
  auto get_id = client.submit(get);
  Http2TestClient::Request no_content;
  no_content.path = "/204";
  auto no_content_id = client.submit(no_content);
  ASSERT_TRUE(client.finishAll());
  EXPECT_EQ(client.response(head_id).status, 200);
  EXPECT_EQ(client.response(head_id).body, "");
  EXPECT_EQ(client.response(head_id).header("content-length"), "100003");  // what GET carries
  EXPECT_EQ(client.response(get_id).body.size(), 100003u);
  EXPECT_EQ(client.response(get_id).close_code, 0u);
  EXPECT_EQ(client.response(no_content_id).status, 204);
  EXPECT_EQ(client.response(no_content_id).body, "");
  EXPECT_FALSE(client.response(no_content_id).header("content-length"));
}

TEST(Http2, ConnectionFieldsOfHttp11StayOutOfResponses) {
  test::TlsTestServer server([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.headers().set("Connection", "close");
    w.headers().set("Keep-Alive", "timeout=5");
    w.headers().set("Transfer-Encoding", "chunked");
    w.headers().set("X-Split", "a\r\nInjected: yes");
    w.headers().set("Bad Name", "x");
    w.headers().add("Set-Cookie", "a=1");
    w.headers().add("Set-Cookie", "b=2");
    co_await respond(w, 200, "fine");
  });
  Http2TestClient client(server.port());
  auto id = client.submit({});
  ASSERT_TRUE(client.finish(id));
  auto& r = client.response(id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.close_code, 0u);  // nothing malformed reached the client
  EXPECT_EQ(r.body, "fine");
  for (const char* name : {"connection", "keep-alive", "transfer-encoding", "injected", "bad name"}) {
    EXPECT_FALSE(r.header(name)) << name;
  }
  EXPECT_EQ(r.header("x-split"), "a  Injected: yes");
  std::vector<std::string> cookies;
  for (const auto& [n, v] : r.headers) {
    if (n == "set-cookie") cookies.push_back(v);
  }
  EXPECT_THAT(cookies, ::testing::ElementsAre("a=1", "b=2"));
}

TEST(Http2, EachStreamStartsWithNoFieldsOfAnEarlierOne) {
  // Streams one after another on one thread: a stream with many fields both
  // ways, then streams with few. The later ones see and send only their own.
  test::TlsTestServer server([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string seen;
    for (const auto& f : r.headers) seen += f.name + ":" + f.value + ";";
    for (const auto& f : r.headers) {
      if (f.name.starts_with("x-echo-")) w.headers().add("X-Back-" + f.name.substr(7), f.value);
    }
    // A head larger than a stream keeps inline: a long value cleaned of a break.
    if (r.path == "/many") w.headers().set("X-Long-Break", std::string(600, 'v') + "\n" + std::string(600, 'w'));
    // Values with a break in a whole block of eight and after the last one.
    if (r.path == "/breaks") {
      w.headers().set("X-Breaks", std::string("0123456\0" "89abcdef" "g\rhij", 21));
      // A break at an end leaves no blank there: HTTP/2 values do not end in one.
      w.headers().set("X-Trailing-Break", "abc\r");
    }
    co_await respond(w, 200, seen);
  });
  Http2TestClient client(server.port());
  Http2TestClient::Request many;
  many.path = "/many";
  for (int i = 0; i < 12; ++i) {
    many.headers.emplace_back("x-echo-" + std::to_string(i), std::string(40, static_cast<char>('a' + i)));
  }
  auto many_id = client.submit(many);
  ASSERT_TRUE(client.finish(many_id));
  EXPECT_EQ(client.response(many_id).header("x-back-11"), std::string(40, 'l'));
  EXPECT_EQ(client.response(many_id).header("x-long-break"), std::string(600, 'v') + " " + std::string(600, 'w'));

  for (int round = 0; round < 3; ++round) {
    Http2TestClient::Request few;
    few.path = "/breaks";
    few.headers = {{"x-echo-only", "me"}};
    auto id = client.submit(few);
    ASSERT_TRUE(client.finish(id));
    const auto& r = client.response(id);
    EXPECT_EQ(r.close_code, 0u);
    EXPECT_EQ(r.body, "x-echo-only:me;");
    EXPECT_EQ(r.header("x-back-only"), "me");
    for (int i = 0; i < 12; ++i) EXPECT_FALSE(r.header("x-back-" + std::to_string(i))) << i;
    EXPECT_EQ(r.header("x-breaks"), "0123456 89abcdefg hij");
    EXPECT_EQ(r.header("x-trailing-break"), "abc");
  }
}

TEST(Http2, StreamsRunConcurrentlyUpToTheLimit) {
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  Gate gate;
  test::TlsTestServer server([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    int now = ++active;
    int seen = most;
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    co_await gate.wait();
    --active;
    co_await respond(w, 200, "done");
  });
  // The client opens 150 streams at once, before the server's limit reaches it.
  Http2TestClient client(server.port(), 1000);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 150; ++i) ids.push_back(client.submit({}));
  ASSERT_TRUE(client.runUntil([&] {
    int refused = 0;
    for (auto id : ids) refused += client.response(id).closed ? 1 : 0;
    return active == 100 && refused == 50;
  }));
  gate.open = true;
  ASSERT_TRUE(client.finishAll());
  int ok = 0;
  int refused = 0;
  for (auto id : ids) {
    auto& r = client.response(id);
    if (r.status == 200 && r.body == "done") ++ok;
    if (r.status == 0 && r.close_code == NGHTTP2_REFUSED_STREAM) ++refused;
  }
  EXPECT_EQ(ok, 100);
  EXPECT_EQ(refused, 50);
  EXPECT_EQ(most, 100);
}

TEST(Http2, StreamsReadTogetherRunWhileAnEarlierOneWaits) {
  // Requests that arrive in one read: the first one's handler waits for the
  // last one's, which has to start while the first has not returned.
  std::atomic<bool> last_ran{false};
  test::TlsTestServer server([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/first") {
      for (int i = 0; i < 2500 && !last_ran; ++i) co_await sleepFor(2ms);
    } else if (r.path == "/last") {
      last_ran = true;
    }
    co_await respond(w, 200, last_ran ? "after last" : "alone");
  });
  Http2TestClient client(server.port());
  ASSERT_TRUE(client.runUntil([&] { return client.serverSetting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS).has_value(); }));
  // Three times on one connection: the second round comes right after the
  // first and finds its workers parked; the third comes after a quiet spell
  // longer than spare workers are kept (half a second), once they have ended.
  for (int round = 0; round < 3; ++round) {
    if (round == 2) std::this_thread::sleep_for(700ms);
    last_ran = false;
    std::vector<std::int32_t> ids;
    for (const char* path : {"/first", "/middle", "/last"}) {
      Http2TestClient::Request get;
      get.path = path;
      ids.push_back(client.submit(get));
    }
    client.sendTogether();
    ASSERT_TRUE(client.finishAll()) << round;
    for (auto id : ids) EXPECT_EQ(client.response(id).status, 200) << round;
    EXPECT_EQ(client.response(ids[0]).body, "after last") << round;
  }
}

TEST(Http2, HeaderListIsBoundedLikeAnHttp11Head) {
  test::TlsTestServer server([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string count = std::to_string(r.headers.size());
    co_await respond(w, 200, count);
  });
  Http2TestClient client(server.port());
  // Fields of 3000 bytes count 3037 each (name, value and 32): 340 stay
  // under 1 MiB + 4 KiB, 360 go over it.
  const std::string value(3000, 'v');
  for (int fields : {340, 360}) {
    Http2TestClient::Request request;
    for (int i = 0; i < fields; ++i) request.headers.emplace_back("x-big", value);
    auto id = client.submit(request);
    ASSERT_TRUE(client.finish(id)) << fields;
    auto& r = client.response(id);
    if (fields == 340) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "340");
    } else {
      EXPECT_EQ(r.status, 431);
      EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
    }
  }
  // The connection goes on.
  auto id = client.submit({});
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.response(id).body, "0");
}

// ---- what one connection may make the server hold ----

// The header-compression bomb: a client preface whose SETTINGS close every
// stream's window (the answers can never go out), then `streams` GET
// requests whose header blocks name one 4000-byte dynamic-table entry
// `references` times: a byte each on the wire, 4035 bytes each decoded.
std::string hpackBomb(int streams, int references) {
  std::string out = test::kClientPreface;
  out += test::h2Frame(NGHTTP2_SETTINGS, 0, 0, std::string("\0\x04\0\0\0\0", 6));  // INITIAL_WINDOW_SIZE 0
  const std::string value(4000, 'v');
  for (int i = 0; i < streams; ++i) {
    std::string block = "\x82\x87\x84";  // :method GET, :scheme https, :path / (static table)
    block += '\x01';                     // :authority, not indexed
    test::hpackInteger(block, 7, 0, 9);
    block += "localhost";
    int from = 0;
    if (i == 0) {
      // A literal added to the dynamic table: index 62 from now on.
      block += '\x40';
      test::hpackInteger(block, 7, 0, 3);
      block += "x-b";
      test::hpackInteger(block, 7, 0, value.size());
      block += value;
      from = 1;
    }
    block.append(static_cast<std::size_t>(references - from), '\xbe');  // indexed field 62
    out += test::h2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                   static_cast<std::uint32_t>(1 + 2 * i), block);
  }
  return out;
}

TEST(Http2, HeaderListsOfAllStreamsShareOneBudget) {
  std::atomic<int> handled{0};
  Gate gate;
  auto handler = [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    ++handled;
    co_await gate.wait();
    co_await respond(w, 200, std::string(1000, 'x'));
  };

  {
    // What a browser sends, many times over: 100 streams at once, each with
    // 24 KiB of header fields, all held by their handlers together.
    test::TlsTestServer server(handler);
    Http2TestClient client(server.port());
    Http2TestClient::Request request;
    for (int i = 0; i < 6; ++i) request.headers.emplace_back("x-large-" + std::to_string(i), std::string(4000, 'h'));
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 100; ++i) ids.push_back(client.submit(request));
    ASSERT_TRUE(client.runUntil([&] { return handled == 100; }));
    gate.open = true;
    ASSERT_TRUE(client.finishAll());
    for (auto id : ids) EXPECT_EQ(client.response(id).status, 200);
    EXPECT_FALSE(client.goaway());
  }

  // 100 streams of 1 MiB header lists each from 31 KB on the wire: the
  // connection ends once the header lists it holds pass the budget, long
  // before the time limits would end the stalled answers.
  handled = 0;
  gate.open = false;
  test::TlsTestServer server(handler, 10s, 10s);
  {
    test::TlsClient tls(server.port(), test::TlsClientOptions{{"h2"}});
    ASSERT_TRUE(tls.handshake());
    ASSERT_EQ(tls.alpn(), "h2");
    tls.writeAll(hpackBomb(100, 250));
    EXPECT_THAT(test::readUntilClosed(tls).goaway, Optional(static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM)));
    // Up to the budget (4 MiB: four such header lists), and no further.
    EXPECT_LT(handled, 10);
  }
  gate.open = true;
  // The server goes on serving.
  Http2TestClient fresh(server.port());
  auto id = fresh.submit({});
  ASSERT_TRUE(fresh.finish(id));
  EXPECT_EQ(fresh.response(id).status, 200);
}

TEST(Http2, HeaderListsCountInTheProcessBudget) {
  test::TlsTestServer server(describeRequest, 1s, 1s);
  {
    // Two header lists of 1 MiB: within the connection's own budget, not
    // within what the process may still hold.
    zk::test::ScopedMemoryLimit limit(3 << 19);
    test::TlsClient tls(server.port(), test::TlsClientOptions{{"h2"}});
    ASSERT_TRUE(tls.handshake());
    tls.writeAll(hpackBomb(2, 250));
    EXPECT_THAT(test::readUntilClosed(tls).goaway, Optional(static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM)));
  }
  Http2TestClient fresh(server.port());
  auto id = fresh.submit({});
  ASSERT_TRUE(fresh.finish(id));
  EXPECT_EQ(fresh.response(id).status, 200);
}

TEST(Http2, BodiesKeptWholeShareOneBudget) {
  // Each handler keeps its whole request body, as a layer looking for a
  // form field does, until the test lets them answer.
  std::atomic<int> kept{0};
  Gate gate;
  test::TlsTestServer server([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto body = co_await readAll(*r.body, 32 << 20);
    ++kept;
    if (r.path == "/wait") co_await gate.wait();
    std::string size = std::to_string(body ? body->size() : 0);
    co_await respond(w, 200, size);
  });
  Http2TestClient client(server.port());
  // Three bodies of 7/16 of the budget each, declared up front (so each is
  // counted in full as its reading starts): two fit at once, three do not.
  const std::size_t size = kConnectionMemory / 16 * 7;
  Http2TestClient::Request post;
  post.method = "POST";
  post.path = "/wait";
  post.headers = {{"content-length", std::to_string(size)}};
  post.body = std::string(size, 'f');
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(client.submit(post));
  auto refused = [&] {
    int n = 0;
    for (auto id : ids) n += client.response(id).close_code == NGHTTP2_ENHANCE_YOUR_CALM ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(client.runUntil([&] { return kept + refused() == 3; }));
  gate.open = true;
  ASSERT_TRUE(client.finishAll());
  int answered = 0;
  for (auto id : ids) {
    auto& r = client.response(id);
    if (r.close_code == NGHTTP2_ENHANCE_YOUR_CALM) continue;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(size));
    ++answered;
  }
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(refused(), 1);
  // Only the streams ended: the connection, its budget given back, goes on.
  EXPECT_FALSE(client.goaway());
  post.path = "/now";
  auto id = client.submit(post);
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.response(id).body, std::to_string(size));
}

// All connections together keep bodies within one budget: past it a stream
// is reset, while its connection and the others are served.
TEST(Http2, BodiesKeptWholeShareTheProcessBudget) {
  std::atomic<int> kept{0};
  Gate gate;
  test::TlsTestServer server([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto body = co_await readAll(*r.body, 8 << 20);
    ++kept;
    if (r.path == "/wait") co_await gate.wait();
    std::string size = std::to_string(body ? body->size() : 0);
    co_await respond(w, 200, size);
  });
  const std::size_t start = ServerMemory::held();
  zk::test::ScopedMemoryLimit limit(3 << 20);
  Http2TestClient::Request post;
  post.method = "POST";
  post.path = "/wait";
  post.body = std::string(2 << 20, 'b');
  post.headers = {{"content-length", std::to_string(post.body->size())}};
  auto holder_connection = std::make_unique<Http2TestClient>(server.port());
  auto other_connection = std::make_unique<Http2TestClient>(server.port());
  Http2TestClient& holder = *holder_connection;
  Http2TestClient& other = *other_connection;
  // One connection keeps 2 MiB...
  auto held = holder.submit(post);
  ASSERT_TRUE(holder.runUntil([&] { return kept == 1; }));
  // ...another may not keep 2 MiB more: its stream is reset, the
  // connection goes on.
  post.path = "/now";
  auto refused = other.submit(post);
  ASSERT_TRUE(other.finish(refused));
  EXPECT_EQ(other.response(refused).close_code, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_EQ(other.response(refused).status, 0);
  auto small = other.submit({});
  ASSERT_TRUE(other.finish(small));
  EXPECT_EQ(other.response(small).body, "0");
  EXPECT_FALSE(other.goaway());
  gate.open = true;
  ASSERT_TRUE(holder.finish(held));
  EXPECT_EQ(holder.response(held).body, std::to_string(post.body->size()));
  // Once answered, what it kept is given back.
  auto again = other.submit(post);
  ASSERT_TRUE(other.finish(again));
  EXPECT_EQ(other.response(again).body, std::to_string(post.body->size()));
  // And with the connections gone, all of it.
  holder_connection.reset();
  other_connection.reset();
  EXPECT_EQ(zk::test::heldOnceSettledAt(start), start);
}

TEST(Http2, ResponseDataIsNotCopiedPastTheBudget) {
  // One handler keeps a body that fills the budget; another writes a small
  // answer the client's closed window holds up.
  Gate gate;
  std::atomic<bool> written{false};
  test::TlsTestServer server([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/keep") {
      auto body = co_await readAll(*r.body, 32 << 20);
      co_await gate.wait();
      std::string size = std::to_string(body ? body->size() : 0);
      co_await respond(w, 200, size);
      co_return;
    }
    co_await w.write(std::string(4000, 'a'));
    written = true;
  });
  Http2TestClient client(server.port());
  Http2TestClient::Request keep;
  keep.method = "POST";
  keep.path = "/keep";
  keep.body = std::string(kConnectionMemory - 2000, 'k');
  keep.headers = {{"content-length", std::to_string(keep.body->size())}};
  auto keep_id = client.submit(keep);
  ASSERT_TRUE(client.runUntil([&] { return client.uploaded(keep_id) == keep.body->size(); }));
  // The client's windows for the server's answers close.
  const nghttp2_settings_entry closed{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  nghttp2_submit_settings(client.session(), NGHTTP2_FLAG_NONE, &closed, 1);
  Http2TestClient::Request get;
  get.path = "/small";
  auto id = client.submit(get);
  // With no room for a copy, the write waits for its bytes to go out: the
  // head is out, the write has not returned.
  ASSERT_TRUE(client.runUntil([&] { return client.response(id).status != 0; }));
  EXPECT_FALSE(written);
  const nghttp2_settings_entry open{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535};
  nghttp2_submit_settings(client.session(), NGHTTP2_FLAG_NONE, &open, 1);
  gate.open = true;
  ASSERT_TRUE(client.finishAll());
  EXPECT_TRUE(written);
  EXPECT_EQ(client.response(id).body, std::string(4000, 'a'));
  EXPECT_EQ(client.response(keep_id).body, std::to_string(keep.body->size()));
}

// A client with wide-open windows: the server still frames its answer a
// batch at a time as the socket takes it, not all of it at once.
TEST(Http2, LargeAnswerIsFramedAsTheSocketTakesIt) {
  const std::size_t size = 64 << 20;
  std::atomic<std::size_t> held_after_write{0};
  test::TlsTestServer server([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    std::string big(size, 'z');
    w.headers().set("Content-Length", std::to_string(size));
    co_await w.write(big);
    // Returned: the last of it is framed, the socket still busy with some.
    held_after_write = ServerMemory::held();
  });
  const std::size_t start = ServerMemory::held();
  Http2TestClient client(server.port());
  const nghttp2_settings_entry wide{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 30};
  nghttp2_submit_settings(client.session(), NGHTTP2_FLAG_NONE, &wide, 1);
  nghttp2_session_set_local_window_size(client.session(), NGHTTP2_FLAG_NONE, 0, 1 << 30);
  auto id = client.submit({});
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.response(id).body.size(), size);
  // What the connection held for it at that moment: a batch or two of
  // frames, not the answer over again.
  EXPECT_LT(held_after_write - start, std::size_t{1} << 20);
}

TEST(Http2, RapidResetEndsTheConnection) {
  std::atomic<int> handled{0};
  test::TlsTestServer server([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    ++handled;
    co_await sleepFor(1ms);
    co_await respond(w, 200, "ok");
  });
  Http2TestClient client(server.port());
  // HEADERS then RST_STREAM, again and again, far past the allowed burst.
  for (int batch = 0; batch < 30 && !client.closed(); ++batch) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 100; ++i) ids.push_back(client.submit({}));
    client.pump();
    for (auto id : ids) client.reset(id);
    client.pump();
  }
  EXPECT_TRUE(client.runToEnd());
  EXPECT_TRUE(client.closed());
  // The server says why before it closes, and lets the frames the client
  // still had in flight arrive, so that the close does not drop its GOAWAY.
  EXPECT_THAT(client.goaway(), Optional(static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM)));
  // Cut off soon after the allowed burst of 1000 resets, far before the 3000 sent.
  EXPECT_LT(handled, 1500);

  // The server itself is unharmed.
  Http2TestClient fresh(server.port());
  auto id = fresh.submit({});
  ASSERT_TRUE(fresh.finish(id));
  EXPECT_EQ(fresh.response(id).body, "ok");
}

TEST(Http2, SettingsFloodEndsTheConnection) {
  test::TlsTestServer server(describeRequest);
  Http2TestClient client(server.port());
  // SETTINGS frames whose acknowledgements the client never reads.
  client.pump();
  std::string flood;
  for (int i = 0; i < 5000; ++i) flood += std::string("\0\0\0\x04\0\0\0\0\0", 9);
  try {
    client.tls().writeAll(flood);
  } catch (const std::exception&) {
    // the server may close before all of it is written
  }
  EXPECT_TRUE(client.runToEnd());
  EXPECT_TRUE(client.closed());

  // Other connections are served as before.
  Http2TestClient fresh(server.port());
  auto id = fresh.submit({});
  ASSERT_TRUE(fresh.finish(id));
  EXPECT_EQ(fresh.response(id).status, 200);
}

TEST(Http2, IdleConnectionEndsAfterTheReadTimeLimit) {
  test::TlsTestServer server(describeRequest, 300ms);
  Http2TestClient client(server.port());
  auto id = client.submit({});
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.response(id).status, 200);
  // Then nothing: the server says goodbye and closes.
  EXPECT_TRUE(client.runToEnd());
  EXPECT_THAT(client.goaway(), Optional(static_cast<std::uint32_t>(NGHTTP2_NO_ERROR)));
}

TEST(Http2, StreamsOutOfTimeAreReset) {
  test::TlsTestServer server(
      [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.path == "/slow") co_await sleepFor(3000ms);
        auto body = co_await readAll(*r.body, 1 << 20);
        std::string text = body.value_or("");
        co_await respond(w, 200, text);
      },
      400ms, 400ms);
  Http2TestClient client(server.port());
  ::testing::internal::CaptureStderr();
  // A body that stops coming.
  Http2TestClient::Request stalled;
  stalled.method = "POST";
  stalled.body = std::string(100, 'a');
  stalled.release_limit = 10;
  auto stalled_id = client.submit(stalled);
  // A response that takes too long.
  Http2TestClient::Request slow;
  slow.path = "/slow";
  auto slow_id = client.submit(slow);
  ASSERT_TRUE(client.runUntil([&] { return client.response(stalled_id).closed && client.response(slow_id).closed; }));
  EXPECT_EQ(client.response(stalled_id).close_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(client.response(slow_id).close_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  // The connection itself goes on.
  auto id = client.submit({});
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.response(id).status, 200);
  // Time-outs are routine: no diagnostics.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Work for one client, such as an upstream call, hears when that client is
// gone: its stream reset, or its connection closed while the handler waits.
TEST(Http2, DepartedClientIsSignalledToItsHandler) {
  std::atomic<int> waiting{0};
  std::atomic<int> departed{0};
  std::atomic<int> waited_out{0};
  test::TlsTestServer server([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/now") {
      co_await respond(w, 200, r.client_gone && !r.client_gone->happened() ? "here" : "gone");
      co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, 5s);
    ClientGone::Subscription subscription;
    if (r.client_gone) subscription = r.client_gone->subscribe([&timer] { timer.cancel(); });
    ++waiting;
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (r.client_gone && r.client_gone->happened()) {
      ++departed;
      co_return;
    }
    ++waited_out;
    co_await respond(w, 200, "waited");
  });
  auto settled = [&](int n) { return departed + waited_out == n; };

  {
    Http2TestClient client(server.port());
    auto id = client.submit({});
    ASSERT_TRUE(client.runUntil([&] { return waiting == 1; }));
    client.reset(id);
    ASSERT_TRUE(client.runUntil([&] { return settled(1); }));
    EXPECT_EQ(departed, 1);
    // The other streams of the connection are not told anything.
    Http2TestClient::Request now;
    now.path = "/now";
    auto other = client.submit(now);
    ASSERT_TRUE(client.finish(other));
    EXPECT_EQ(client.response(other).body, "here");
  }
  {
    auto client = std::make_unique<Http2TestClient>(server.port());
    client->submit({});
    ASSERT_TRUE(client->runUntil([&] { return waiting == 2; }));
    client.reset();  // the connection closes under the waiting handler
    for (int i = 0; i < 200 && !settled(2); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(departed, 2);
  }
}

TEST(Http2, HandlerFailures) {
  test::TlsTestServer server([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/late") {
      std::string bulk(20000, 'x');
      co_await w.write(bulk);
      throw std::runtime_error("late trouble");
    }
    throw std::runtime_error("early trouble");
  });
  Http2TestClient client(server.port());
  ::testing::internal::CaptureStderr();
  Http2TestClient::Request early;
  early.path = "/early";
  auto early_id = client.submit(early);
  Http2TestClient::Request late;
  late.path = "/late";
  auto late_id = client.submit(late);
  ASSERT_TRUE(client.finishAll());
  std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(client.response(early_id).status, 500);
  EXPECT_EQ(client.response(early_id).body, "500 Internal Server Error");
  EXPECT_EQ(client.response(late_id).close_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_THAT(diagnostics, HasSubstr("http2: exception serving 127.0.0.1:"));
  EXPECT_THAT(diagnostics, HasSubstr(": early trouble\n"));
  EXPECT_THAT(diagnostics, HasSubstr(": late trouble\n"));
}

}  // namespace
}  // namespace zk::http
