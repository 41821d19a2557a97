// How an HTTP/1.1 connection uses the socket: answers leave in as few
// segments as they can, and requests are read whole however their bytes
// arrive (one at a time, pipelined, more than one read's worth).
#include "http/h1/plain_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace zk::http
