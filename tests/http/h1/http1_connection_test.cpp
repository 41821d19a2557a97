// How an HTTP/1.1 connection uses the socket: answers leave in as few
// segments as they can, and requests are read whole however their bytes
// arrive (one at a time, pipelined, more than one read's worth).
#include "http/h1/plain_server.hpp"
#include "http/h1/http1_connection.hpp"
#include "http/h1/departure_sweep.hpp"
#include "http/server/connection_memory.hpp"
#include "http/server/memory_return.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "support/raw_http_client.hpp"

namespace zk::http {
namespace {

using namespace std::chrono_literals;
using test::buildRequest;
using test::RawHttpClient;
using test::RawResponse;
namespace asio = boost::asio;

// Segments carrying data that the client's socket has received so far:
// tcpi_data_segs_in of the kernel's struct tcp_info, past the part of it
// that <netinet/tcp.h> declares.
unsigned dataSegmentsIn(int fd) {
  constexpr std::size_t kDataSegsInOffset = 152;
  unsigned char info[256] = {};
  socklen_t size = sizeof info;
  EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &size), 0);
  EXPECT_GE(size, kDataSegsInOffset + 4) << "the kernel reports no data segment count";
  std::uint32_t segments = 0;
  std::memcpy(&segments, info + kDataSegsInOffset, sizeof segments);
  return segments;
}

class Http1Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/zk-h1-segments-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    file_path_ = path;
    file_content_ = std::string(1500, 'f');
    ASSERT_EQ(write(fd, file_content_.data(), file_content_.size()), static_cast<ssize_t>(file_content_.size()));
    close(fd);

    ServerOptions options;
    options.address = "127.0.0.1:0";
    options.threads = 1;
    options.handler = [this](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      if (r.path == "/file") {
        int in = ::open(file_path_.c_str(), O_RDONLY | O_CLOEXEC);
        w.headers().set("Content-Type", "text/plain");
        w.headers().set("Content-Length", std::to_string(file_content_.size()));
        co_await w.send_file(in, 0, file_content_.size());
        ::close(in);
        co_return;
      }
      if (r.path == "/slow") {  // the handler waits: the connection watches for its client's departure
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(400));
        co_await pause.async_wait(asio::use_awaitable);
      }
      auto body = co_await readAll(*r.body, 1 << 20);
      w.headers().set("Content-Type", "text/plain");
      co_await respond(w, 200, r.method + " " + r.target + " " + body.value_or("<too long>"));
    };
    server_ = std::make_unique<Server>(options, plainHttp1());
    Status started = server_->start();
    ASSERT_FALSE(started.has_value()) << started->message();
  }
  void TearDown() override {
    server_.reset();
    if (!file_path_.empty()) unlink(file_path_.c_str());
  }

  std::string file_path_;
  std::string file_content_;
  std::unique_ptr<Server> server_;
};

TEST_F(Http1Connection, AShortAnswerLeavesInOneSegment) {
  struct Case {
    const char* target;
    std::size_t body_size;
  };
  RawHttpClient client(server_->address());
  for (Case c : {Case{"/file", 1500}, Case{"/memory", 12}}) {
    SCOPED_TRACE(c.target);
    for (int i = 0; i < 3; ++i) {
      unsigned before = dataSegmentsIn(client.fd());
      RawResponse r = client.roundTrip(buildRequest("GET", c.target));
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.body.size(), c.body_size);
      // Head and body together: one segment on loopback, whose segments are far larger.
      EXPECT_EQ(dataSegmentsIn(client.fd()) - before, 1u);
    }
  }
}

TEST_F(Http1Connection, RequestsAreReadWholeHoweverTheirBytesArrive) {
  RawHttpClient client(server_->address());
  // A head and a body a few bytes at a time.
  std::string request = buildRequest("POST", "/split", {}, "payload");
  for (std::size_t at = 0; at < request.size(); at += 7) {
    ASSERT_TRUE(client.send(request.substr(at, 7)));
    std::this_thread::sleep_for(2ms);  // separate reads, most likely
  }
  EXPECT_EQ(client.readResponse().body, "POST /split payload");

  // Pipelined: more than the connection answers in a row before it lets
  // others have a turn, and more bytes than one read takes.
  std::string burst;
  int count = 0;
  while (burst.size() < 200 * 1024) {
    std::string target = "/p" + std::to_string(count++);
    burst += count % 5 == 0 ? buildRequest("POST", target, {{"X-Pad", std::string(300, 'p')}}, "b" + target)
                            : buildRequest("GET", target);
  }
  ASSERT_TRUE(client.send(burst));
  for (int i = 0; i < count; ++i) {
    std::string target = "/p" + std::to_string(i);
    RawResponse r = client.readResponse();
    ASSERT_EQ(r.status, 200) << target;
    ASSERT_EQ(r.body, (i + 1) % 5 == 0 ? "POST " + target + " b" + target : "GET " + target + " ") << target;
  }
  // And the connection goes on.
  EXPECT_EQ(client.roundTrip(buildRequest("GET", "/last")).body, "GET /last ");
}

// A request that arrives while the handler of the one before waits is
// answered once that one is: the watch for the client's departure saw it
// arrive, and the wait for the next request still learns of it.
TEST_F(Http1Connection, ARequestThatArrivesWhileTheHandlerWaitsIsAnswered) {
  RawHttpClient client(server_->address(), std::chrono::seconds(3));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(buildRequest("GET", "/slow")));
    // Until the handler waits and the departure watch is on (within two
    // ticks of the sweep).
    std::this_thread::sleep_for(2 * DepartureSweep::kTick + 100ms);
    ASSERT_TRUE(client.send(buildRequest("GET", "/next")));
    EXPECT_EQ(client.readResponse().body, "GET /slow ");
    EXPECT_EQ(client.readResponse().body, "GET /next ");
  }
}

// A connection holding part of a request while it waits for the rest keeps
// those bytes as its own: the thread's other connections read into the
// buffer the thread shares, and their requests must not become part of it.
TEST_F(Http1Connection, APartOfARequestIsKeptWhileOtherConnectionsAreServed) {
  struct Case {
    const char* name;
    std::string first_part;
  };
  const std::string whole = buildRequest("POST", "/mine", {{"X-Owner", "first"}}, "my body");
  for (const Case& c : {Case{"in the request line", whole.substr(0, 9)},
                        Case{"in a header", whole.substr(0, whole.find("X-Owner") + 5)},
                        Case{"at the end of the head", whole.substr(0, whole.find("\r\n\r\n") + 2)}}) {
    SCOPED_TRACE(c.name);
    RawHttpClient waiting(server_->address());
    ASSERT_TRUE(waiting.send(c.first_part));
    // Until the server has read the part and waits for more.
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 3; ++i) {
      RawHttpClient other(server_->address());
      RawResponse r = other.roundTrip(buildRequest("POST", "/theirs-" + std::to_string(i), {}, "their body"));
      EXPECT_EQ(r.body, "POST /theirs-" + std::to_string(i) + " their body");
    }
    ASSERT_TRUE(waiting.send(whole.substr(c.first_part.size())));
    RawResponse mine = waiting.readResponse();
    EXPECT_EQ(mine.status, 200);
    EXPECT_EQ(mine.body, "POST /mine my body");
  }
}

// A keep-alive connection that has waited a while for its next request holds
// little memory: no buffer, no request storage, no coroutine frames; only the
// connection itself and its waits. Thousands of them wait on a busy server.
// Counted: the heap and the chunks that hold connection objects.
TEST_F(Http1Connection, AConnectionWaitingForItsNextRequestHoldsUnderTwoKiB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces glibc's, whose counts this reads";
#endif
  constexpr std::size_t kConnections = 200;
  const std::string address = server_->address();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", &to.sin_addr), 1);
  // Plain sockets and a buffer on the stack: the client allocates nothing
  // per connection in this process, whose heap is counted.
  std::vector<int> fds;
  fds.reserve(kConnections + 2);
  const std::string request = buildRequest("GET", "/memory");
  auto connect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // The answer's body, "GET /memory ", ends it.
    char answer[1024];
    std::size_t got = 0;
    while (got < 12 || std::string_view(answer, got).substr(got - 12) != "GET /memory ") {
      ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
  };
  auto settledHeap = [] {
    // Until every connection has waited long enough to give up what a busy
    // one keeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    return mallinfo2().uordblks + ConnectionMemory::inUse();
  };
  // Two connections make what the thread makes once.
  for (int i = 0; i < 2; ++i) connect();
  std::size_t before = settledHeap();
  for (std::size_t i = 0; i < kConnections; ++i) connect();
  std::size_t after = settledHeap();
  std::size_t each = after > before ? (after - before) / kConnections : 0;
  for (int fd : fds) ::close(fd);
  EXPECT_LT(each, 2048u) << "bytes per waiting connection";
  RecordProperty("heap_bytes_per_waiting_connection", static_cast<int>(each));
}

// A connection still busy in an io_context that is destroyed while its
// thread exits (an io_context with static storage, destroyed after the
// thread's own objects) gives its request storage back after the thread's
// store of spare storage is gone; that must free it, not write into the
// destroyed store. The sanitizer build reports the write.
TEST(Http1ConnectionAtThreadExit, AConnectionLeftBusyIsFreedAfterTheThreadsStorage) {
  std::string answer;
  std::thread worker([&answer] {
    // Made before anything the connection keeps per thread, so destroyed after it.
    thread_local std::optional<asio::io_context> io;
    io.emplace(1);
    asio::ip::tcp::acceptor front(*io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket near(*io);
    near.connect(front.local_endpoint());
    asio::ip::tcp::socket far = front.accept();
    auto settings = std::make_shared<ConnectionSettings>();
    settings->handler = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      if (r.path == "/wait") {  // still running when the thread ends
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(asio::use_awaitable);
      }
      w.headers().set("Content-Type", "text/plain");
      co_await respond(w, 200, "ok");
    };
    asio::co_spawn(*io, serveHttp1(std::move(far), settings, "127.0.0.1:40000", false), asio::detached);
    const std::string requests = "GET / HTTP/1.1\r\nHost: t\r\n\r\nGET /wait HTTP/1.1\r\nHost: t\r\n\r\n";
    asio::write(near, asio::buffer(requests));
    // The first answer: its storage went back to the thread's store. The
    // second request then holds storage of its own until the end.
    while (answer.find("\r\n\r\nok") == std::string::npos) {
      io->run_one_for(std::chrono::milliseconds(10));
      if (near.available() == 0) continue;
      std::string part(near.available(), '\0');
      part.resize(near.read_some(asio::buffer(part)));
      answer += part;
    }
    io->run_for(std::chrono::milliseconds(20));
  });
  worker.join();
  EXPECT_NE(answer.find("HTTP/1.1 200 "), std::string::npos) << answer;
}

// A connection parked between requests holds none of its requests' memory:
// for what is handed back after a burst it counts as closed, and as open
// again while its next request is served. It parks at once after its first
// answer, and after kParkAfter of quiet later on.
TEST(Http1ConnectionParked, CountsAsClosedForMemoryReturnUntilItsNextRequest) {
  asio::io_context io(1);
  asio::ip::tcp::acceptor front(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket near(io);
  near.connect(front.local_endpoint());
  asio::ip::tcp::socket far = front.accept();
  auto memory = std::make_shared<MemoryReturn>();
  auto settings = std::make_shared<ConnectionSettings>();
  settings->memory_return = memory;
  settings->handler = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.headers().set("Content-Type", "text/plain");
    co_await respond(w, 200, "ok");
  };
  // Counted as the server counts a connection it accepts.
  memory->opened();
  asio::co_spawn(io, serveHttp1(std::move(far), settings, "127.0.0.1:40000", false),
                 [memory](const std::exception_ptr&) { memory->closed(); });
  auto ask = [&] {
    asio::write(near, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: t\r\n\r\n")));
    std::string answer;
    while (answer.find("\r\n\r\nok") == std::string::npos) {
      io.run_one_for(std::chrono::milliseconds(10));
      if (near.available() == 0) continue;
      std::string part(near.available(), '\0');
      part.resize(near.read_some(asio::buffer(part)));
      answer += part;
    }
  };
  ask();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(memory->open(), 0u) << "parked at once after the first answer";
  ask();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(memory->open(), 1u) << "served again, and not yet quiet for long";
  io.run_for(std::chrono::milliseconds(900));
  EXPECT_EQ(memory->open(), 0u) << "parked again once quiet";
  near.close();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(memory->open(), 0u) << "closed while parked, counted once";
}

// A busy connection reads each next request into a small buffer of its own
// as it arrives. Requests that come in pieces, that are larger than that
// buffer, or that come two at once are read whole all the same.
TEST(Http1ConnectionBusy, ReadsEveryShapeOfItsNextRequests) {
  asio::io_context io(1);
  asio::ip::tcp::acceptor front(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket near(io);
  near.connect(front.local_endpoint());
  near.set_option(asio::ip::tcp::no_delay(true));
  asio::ip::tcp::socket far = front.accept();
  auto settings = std::make_shared<ConnectionSettings>();
  settings->handler = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.headers().set("Content-Type", "text/plain");
    co_await respond(w, 200, r.target + " " + std::string(r.headers.get("X-Pad").value_or("")).substr(0, 3) + " " +
                                 std::to_string(r.headers.get("X-Pad").value_or("").size()));
  };
  asio::co_spawn(io, serveHttp1(std::move(far), settings, "127.0.0.1:40000", false), asio::detached);

  auto request = [](std::string_view target, std::size_t pad) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(pad, 'p') + "\r\n\r\n";
  };
  std::string answers;
  auto runUntil = [&](std::size_t count) {
    auto answered = [&] {
      std::size_t n = 0;
      for (std::size_t at = answers.find("HTTP/1.1 200 "); at != std::string::npos;
           at = answers.find("HTTP/1.1 200 ", at + 1))
        ++n;
      return n;
    };
    for (int spins = 0; answered() < count && spins < 500; ++spins) {
      io.run_one_for(std::chrono::milliseconds(10));
      if (near.available() == 0) continue;
      std::string part(near.available(), '\0');
      part.resize(near.read_some(asio::buffer(part)));
      answers += part;
    }
    return answered();
  };
  // Two answers make the connection a busy one.
  asio::write(near, asio::buffer(request("/one", 1)));
  ASSERT_EQ(runUntil(1), 1u);
  asio::write(near, asio::buffer(request("/two", 1)));
  ASSERT_EQ(runUntil(2), 2u);

  // A head in two pieces, the second after the first was read.
  const std::string split = request("/three", 10);
  asio::write(near, asio::buffer(split.substr(0, 20)));
  io.run_for(std::chrono::milliseconds(30));
  asio::write(near, asio::buffer(split.substr(20)));
  ASSERT_EQ(runUntil(3), 3u);
  // A head larger than the busy connection's buffer.
  asio::write(near, asio::buffer(request("/four", 6000)));
  ASSERT_EQ(runUntil(4), 4u);
  // Two requests at once.
  asio::write(near, asio::buffer(request("/five", 2) + request("/six", 3)));
  ASSERT_EQ(runUntil(6), 6u);

  for (std::string_view expected : {"/one p 1", "/two p 1", "/three ppp 10", "/four ppp 6000", "/five pp 2",
                                    "/six ppp 3"}) {
    EXPECT_NE(answers.find(expected), std::string::npos) << expected << " in:\n" << answers;
  }
}

// More busy connections than a thread keeps read buffers for: the others
// wait for their next request without one, and every one is answered.
TEST(Http1ConnectionBusy, AThreadFullOfBusyConnectionsServesThemAll) {
  asio::io_context io(1);
  asio::ip::tcp::acceptor front(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto settings = std::make_shared<ConnectionSettings>();
  settings->handler = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.headers().set("Content-Type", "text/plain");
    co_await respond(w, 200, r.target);
  };
  constexpr int kConnections = 300;
  std::vector<asio::ip::tcp::socket> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back(io);
    clients.back().connect(front.local_endpoint());
    asio::co_spawn(io, serveHttp1(front.accept(), settings, "127.0.0.1:40000", false), asio::detached);
  }
  std::vector<std::string> answers(kConnections);
  auto round = [&](std::string_view target) {
    const std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
    for (auto& client : clients) asio::write(client, asio::buffer(request));
    const std::string ending = "\r\n\r\n" + std::string(target);
    for (int spins = 0; spins < 2000; ++spins) {
      io.run_for(std::chrono::milliseconds(5));
      int done = 0;
      for (int i = 0; i < kConnections; ++i) {
        if (clients[i].available() > 0) {
          std::string part(clients[i].available(), '\0');
          part.resize(clients[i].read_some(asio::buffer(part)));
          answers[i] += part;
        }
        if (answers[i].ends_with(ending)) ++done;
      }
      if (done == kConnections) return true;
    }
    return false;
  };
  ASSERT_TRUE(round("/one"));
  ASSERT_TRUE(round("/two"));  // now all busy, waiting for a third
  ASSERT_TRUE(round("/three"));
  ASSERT_TRUE(round("/four"));
}

}  // namespace
}  // namespace zk::http
