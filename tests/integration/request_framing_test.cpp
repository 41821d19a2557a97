// Requests whose framing or target is faulty, sent to the gateway through the
// running binary: the server refuses them itself, as the client's fault, and
// nothing of them reaches the API under another meaning.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mock_api.hpp"
#include "running_server.hpp"

namespace zk::test {
namespace {

using namespace std::chrono_literals;

const std::string kBasicAdmin = "Basic YWRtaW46YWRtaW4=";  // admin:admin

// The gateway in plaintext mode without CSRF, in front of one mock API, with
// a read time limit short enough to wait out.
class FaultyRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mock_ = new MockApi();
    www_ = new StaticDir();
    server_ = new RunningServer({"-no-tls", "-csrf=false", "-api-hosts", mock_->url(), "-app-static-path",
                                 www_->path(), "-http-read-timeout", "1s", "-api-timeout", "1s"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete www_;
    delete mock_;
  }
  void SetUp() override {
    ASSERT_TRUE(mock_->ready());
    ASSERT_TRUE(server_->listening());
  }

  static MockApi* mock_;
  static StaticDir* www_;
  static RunningServer* server_;
};
MockApi* FaultyRequests::mock_ = nullptr;
StaticDir* FaultyRequests::www_ = nullptr;
RunningServer* FaultyRequests::server_ = nullptr;

TEST_F(FaultyRequests, FragmentInTheTargetIsRefusedBeforeTheGateway) {
  std::string before = mock_->requests();
  // Read up to the "#", the path would end like a session-free endpoint and
  // be forwarded with the client's own Authorization; the API would see /users.
  for (std::string target : {"/api/v1/users#/auth/login", "/api/v1/echo/x#/auth/login", "/index.html#top"}) {
    RawHttpClient client(server_->address());
    RawResponse r = client.roundTrip(buildRequest("GET", target, {{"Authorization", kBasicAdmin}}));
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.header("Connection"), "close") << target;
    EXPECT_TRUE(client.waitForClose(5s)) << target;
  }
  EXPECT_EQ(mock_->requests(), before);
}

TEST_F(FaultyRequests, ChunkedFramingHttp10CannotHaveIsRefused) {
  std::string before = mock_->requests();
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  for (std::string request :
       {"POST /api/v1/auth/login HTTP/1.0\r\nAuthorization: " + kBasicAdmin +
            "\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + body,
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: h\r\nAuthorization: " + kBasicAdmin +
            "\r\nTransfer-Encoding:\r\n chunked\r\n\r\n" + body}) {
    RawHttpClient client(server_->address());
    RawResponse r = client.roundTrip(request);
    EXPECT_EQ(r.status, 400) << request;
    EXPECT_EQ(r.header("Connection"), "close") << request;
    EXPECT_TRUE(client.waitForClose(5s)) << request;
  }
  EXPECT_EQ(mock_->requests(), before);
}

TEST_F(FaultyRequests, BrokenBodyOnItsWayToTheApiIsTheClientsFault) {
  struct Case {
    const char* what;
    std::string body_bytes;  // after the head
    bool chunked;
    bool shutdown_write;
    int status;
  };
  const Case cases[] = {
      {"junk after a chunk size", "5x\r\nhello\r\n0\r\n\r\n", true, false, 400},
      {"chunk data longer than its size", "3\r\nhello\r\n0\r\n\r\n", true, false, 400},
      {"sized body cut off", "{\"a\":", false, true, 400},
      {"sized body that stops until the read time limit", "{\"a\":", false, false, 408},
  };
  for (const Case& c : cases) {
    std::string head = "POST /api/v1/auth/login HTTP/1.1\r\nHost: h\r\nAuthorization: " + kBasicAdmin + "\r\n" +
                       (c.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 100\r\n") + "\r\n";
    RawHttpClient client(server_->address());
    // The request's time runs from its first byte; the API call's own limit
    // only from its head: so the read time limit is the one reached first.
    ASSERT_TRUE(client.send(head.substr(0, 5)));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(client.send(head.substr(5) + c.body_bytes));
    if (c.shutdown_write) client.shutdownWrite();
    RawResponse r = client.readResponse();
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.header("Connection"), "close") << c.what;
    EXPECT_TRUE(client.waitForClose(5s)) << c.what;
  }
}

}  // namespace
}  // namespace zk::test
