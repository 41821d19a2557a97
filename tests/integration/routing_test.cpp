// Routing, path cleaning and the server's own answers, through the running binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <thread>

#include "running_server.hpp"

namespace zk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The web application answers with its index file, the API route without a
// session with 401 JSON: enough to tell which route a request took.
class Routing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    www_ = new StaticDir();
    server_ = new RunningServer({"-no-tls", "-csrf=false", "-app-request-log", "-app-static-path", www_->path()});
  }
  // The reverse of the set-up order: the server was started on the path of www_, so it goes first.
  static void TearDownTestSuite() {
    delete server_;
    delete www_;
  }
  static StaticDir* www_;
  static RunningServer* server_;
};
StaticDir* Routing::www_ = nullptr;
RunningServer* Routing::server_ = nullptr;

TEST_F(Routing, PrefixDecidesTheRoute) {
  ASSERT_TRUE(server_->listening());
  struct Case { const char* target; int status; const char* body_part; };
  // The prefix is "/api/" with its slash and in lower case: "/api" and "/API/v1" fall through to
  // the index file. It is matched on the decoded path, so "/api%2Fv1/things" counts as
  // "/api/v1/things" and gets the 401.
  const Case cases[] = {
      {"/api/v1/things", 401, "Authentication required"},
      {"/api/", 401, "Authentication required"},
      {"/api%2Fv1/things", 401, "Authentication required"},
      {"/api", 200, "<title>index</title>"},
      {"/API/v1", 200, "<title>index</title>"},
      {"/settings/users", 200, "<title>index</title>"},
  };
  for (const auto& c : cases) {
    auto r = server_->get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_THAT(r.body, HasSubstr(c.body_part)) << c.target;
  }
}

TEST_F(Routing, NonCanonicalPathsAreRedirected) {
  struct Case { const char* method; const char* target; const char* location; };
  // A trailing slash survives the cleaning: "/a/b/.." becomes "/a", but "/a/b/../" becomes "/a/".
  // The query, escapes such as %20 and the scheme and host of an absolute target are kept, and
  // methods other than GET get the same 301.
  const Case cases[] = {
      {"GET", "//api/v1/things", "/api/v1/things"},
      {"GET", "/a/./b?x=1", "/a/b?x=1"},
      {"GET", "/a/b/..", "/a"},
      {"GET", "/a/b/../", "/a/"},
      {"GET", "/api/v1/../../index.html", "/index.html"},
      {"POST", "//api/v1/auth/login", "/api/v1/auth/login"},
      {"DELETE", "/x//y%20z", "/x/y%20z"},
      {"GET", "http://example.test//a", "http://example.test/a"},
  };
  for (const auto& c : cases) {
    auto r = server_->request(c.method, c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
    // The redirect is answered inside the chain: hardening headers and a log line.
    EXPECT_TRUE(r.header("Content-Security-Policy").has_value()) << c.target;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << c.target;
  }
  // The log shows the target as it was sent, with the double slash, and not the cleaned path.
  auto log = server_->process().output();
  EXPECT_THAT(log, HasSubstr("Incoming request: POST example.test//api/v1/auth/login"));
}

TEST_F(Routing, OptionsStarIsAnsweredByTheServer) {
  // "*" is no path to route. The absent policy header shows that the answer comes from outside the
  // chain that the redirects pass through.
  auto r = server_->request("OPTIONS", "*");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.header("Content-Security-Policy").has_value());
  // Give the log a moment, then check no request line names it.
  server_->get("/marker-after-options");
  // The marker is sent only after the OPTIONS answer has arrived, so its line gives a point in the
  // log to wait for before checking that something is absent.
  ASSERT_TRUE(server_->process().waitForOutput("/marker-after-options"));
  EXPECT_THAT(server_->process().output(), Not(HasSubstr("Incoming request: OPTIONS")));
}

TEST_F(Routing, OversizedHeadIsRefusedWith431) {
  RawHttpClient client(server_->address());
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  // Each line is 4014 to 4016 bytes long, so 300 of them make about 1.2 million bytes, above the
  // 1052672 asserted below.
  for (int i = 0; i < 300; ++i) head += "X-Filler-" + std::to_string(i) + ": " + std::string(4000, 'a') + "\r\n";
  head += "\r\n";
  ASSERT_GT(head.size(), (1u << 20) + 4096);
  // The result is not checked, because the server may refuse the head and close before it has
  // taken all of it.
  client.send(head);
  auto r = client.readResponse();
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(client.waitForClose(std::chrono::seconds(10)));
}

TEST_F(Routing, IdleConnectionsDoNotStopOthers) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // The 600 sockets below are held open in the test process, so its soft limit is raised to the
  // hard one. The server is already running and keeps its own limit.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<std::unique_ptr<RawHttpClient>> idle;
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<RawHttpClient>(server_->address()));
    // Every third connection, 200 in all, stops in the middle of a head; the other 400 send
    // nothing.
    if (i % 3 == 0) idle.back()->send("GET / HTTP/1.1\r\nHost:");  // a head that never ends
  }
  auto r = server_->get("/");
  EXPECT_EQ(r.status, 200);
}

TEST(Server, SlowClientIsCutOffByTheReadTimeout) {
  StaticDir www;
  // Both limits are 1s, since the read limit is never shorter than the API limit; lowering only
  // the first could leave a longer wait in force.
  RunningServer server({"-no-tls", "-app-static-path", www.path(), "-http-read-timeout", "1s", "-api-timeout", "1s"});
  ASSERT_TRUE(server.listening());
  RawHttpClient slow(server.address(), std::chrono::seconds(30));
  // The blank line that ends a head is missing, so the request stays incomplete until the server
  // closes the connection.
  slow.send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(slow.waitForClose(std::chrono::seconds(20)));
  // Others are still served.
  EXPECT_EQ(server.get("/").status, 200);
}

TEST(Server, ReadTimeoutIsNeverShorterThanTheApiTimeout) {
  StaticDir www;
  RunningServer server({"-no-tls", "-app-static-path", www.path(), "-http-read-timeout", "1ms", "-api-timeout", "60s"});
  ASSERT_TRUE(server.listening());
  RawHttpClient client(server.address());
  client.send("GET / HTTP/1.1\r\n");
  // The pause is 300 times the 1ms asked for, so the 200 below shows that the longer API limit
  // governs the read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  client.send("Host: x\r\n\r\n");
  EXPECT_EQ(client.readResponse().status, 200);
}

TEST(Server, AddressInUseEndsWithStatusOne) {
  // Hold a port, then start the server on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the system picks a free one; getsockname reads it back below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));
  StaticDir www;
  const std::vector<std::string> base = {"-no-tls", "-http-host", "127.0.0.1", "-http-port", port, "-api-hosts",
                                         "http://127.0.0.1:1", "-app-static-path", www.path()};

  auto r = runServer(base);
  EXPECT_EQ(r.status, 1);
  // The whole output is compared, so one extra line fails the test. The "Listening" line appears
  // although the bind fails, because it is written before the socket opens.
  EXPECT_EQ(r.out, "INFO: Listening on: 127.0.0.1:" + port + "\nERROR: listen tcp 127.0.0.1:" + port +
                       ": bind: address already in use\n");

  auto args = base;
  args.insert(args.end(), {"-app-log-level", "quiet"});
  r = runServer(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");

  // Starting again from base keeps the "quiet" option of the run before out of this one. At
  // "warning" the INFO line goes and the ERROR line stays.
  args = base;
  args.insert(args.end(), {"-app-log-level", "warning"});
  r = runServer(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ERROR: listen tcp 127.0.0.1:" + port + ": bind: address already in use\n");
  ::close(fd);
}

TEST(Server, EmptyHostListensOnAllAddresses) {
  StaticDir www;
  int port = freePort();
  ProcessOptions options;
  options.env = cleanEnvironment();
  options.args = {"-no-tls", "-http-host=", "-http-port", std::to_string(port), "-api-hosts", "http://127.0.0.1:1",
                  "-app-static-path", www.path()};
  // An empty host is "missing" for a text option with a default: refused.
  auto r = run(kServer, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Missing parameter: http-host ()"));
  // Through the environment, the empty text counts as unset: the default host.
  options.args = {"-no-tls", "-http-port", std::to_string(port), "-api-hosts", "http://127.0.0.1:1",
                  "-app-static-path", www.path()};
  options.env["ZENTRIK_UI_SERVER_HTTP_HOST"] = "";
  RunningProcess p(kServer, options);
  // The closing newline makes the whole port number match: without it, port 4321 would also be
  // found in 43210. The line precedes the opening of the socket, so this checks the chosen
  // address, not that connections are accepted.
  EXPECT_TRUE(p.waitForOutput("INFO: Listening on: 0.0.0.0:" + std::to_string(port) + "\n"));
}

}  // namespace
}  // namespace zk::test
