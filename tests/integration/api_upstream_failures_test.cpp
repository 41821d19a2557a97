// Failing and hostile API answers through the running binary: what the
// browser gets and which line the log has.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "mock_api.hpp"
#include "running_server.hpp"
#include "support/scripted_http_server.hpp"

namespace zk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Answer = ScriptedHttpServer::Answer;

const std::string kFailure = "{\"error\":\"Internal server error\"}\n";

std::string gzipped(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

struct Case {
  std::string target;
  Answer answer;
  bool read_failure;   // step of the line: reading the body, or the call itself
  std::string reason;  // part of the line's error text
};

// The gateway in front of a scripted API that answers each case's target
// with its bytes: each case must end in the JSON 500 and the one line of its
// stage, with its reason.
void expectFailures(const std::vector<Case>& cases, std::vector<std::string> extra_args = {}) {
  ScriptedHttpServer api([&](const std::string& target) {
    for (const auto& c : cases) {
      if (c.target == target) return c.answer;
    }
    return Answer{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
  });
  StaticDir www;
  std::vector<std::string> args = {"-no-tls", "-csrf=false", "-api-hosts", api.url(), "-app-static-path", www.path()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  RunningServer server(args);
  ASSERT_TRUE(server.listening());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = server.get(c.target, {{"Cookie", "zk-at=t"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kFailure);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const std::string url = api.url() + c.target;
    const std::string read_line = "ERROR: Failed to read response body from proxy Get \"" + url + "\": ";
    const std::string call_line = "ERROR: Cannot perform request for:  GET " + url + " Get \"" + url + "\": ";
    const std::string& line = c.read_failure ? read_line : call_line;
    ASSERT_TRUE(server.process().waitForOutput(line)) << server.process().output();
    const std::string log = server.process().output();
    const std::string rest = log.substr(log.find(line) + line.size());
    EXPECT_THAT(rest.substr(0, rest.find('\n')), HasSubstr(c.reason));
    EXPECT_THAT(log, Not(HasSubstr(c.read_failure ? call_line : read_line)));
  }
}

TEST(GatewayUpstreamFailures, StatusesThatCannotBeRelayedAreFailedCalls) {
  const std::string rest = "\r\nContent-Length: 2\r\n\r\nhi";
  expectFailures({
      {"/api/v1/s/1000", {"HTTP/2 1000 X" + rest}, false, "malformed HTTP status code 1000"},
      {"/api/v1/s/0", {"HTTP/2 0 X" + rest}, false, "malformed HTTP status code 0"},
      {"/api/v1/s/-7", {"HTTP/2 -7 X" + rest}, false, "malformed HTTP status code -7"},
      {"/api/v1/s/101",
       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\nhi", true},
       false,
       "unexpected final status 101"},
  });
}

TEST(GatewayUpstreamFailures, BodiesThatFailAfterTheHeadAreReadFailures) {
  const std::string head = "HTTP/1.1 200 OK\r\n";
  // A gzip answer whose bytes all arrive as framed, but whose encoding stops
  // half-way or before its checksum: never a 200 with part of the JSON.
  std::string text;
  for (unsigned i = 0; text.size() < 100000; ++i) text += std::to_string(i * 2654435761u) + ",";
  const std::string packed = gzipped("[" + text + "0]");
  auto gzipAnswer = [&](const std::string& body) {
    return Answer{head + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body};
  };
  expectFailures(
      {
          {"/api/v1/b/short", {head + "Content-Length: 10\r\n\r\nab"}, true, "closed with 8 bytes remaining"},
          {"/api/v1/b/chunked", {head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"}, true, "chunk"},
          {"/api/v1/b/gzip", {head + "Content-Encoding: gzip\r\nContent-Length: 6\r\n\r\nnotgz!"}, true, "gzip"},
          {"/api/v1/b/gzip-half", gzipAnswer(packed.substr(0, packed.size() / 2)), true, "ended before its end"},
          {"/api/v1/b/gzip-no-checksum", gzipAnswer(packed.substr(0, packed.size() - 8)), true,
           "ended before its end"},
          {"/api/v1/b/slow", {head + "Content-Length: 10\r\n\r\nab", true}, true, "timed out"},
          // Before the head is complete, it is the call that failed.
          {"/api/v1/b/no-head", {head + "Content-Length: 10\r\n", true}, false, "timed out"},
      },
      {"-api-timeout", "700ms"});
}

TEST(GatewayUpstreamFailures, AnswersOverTheSizeBoundAreRefusedEarly) {
  // 70,000,000 bytes of JSON from the mock; 80 MiB of zeros in some 80 KB of gzip.
  MockApi mock;
  ASSERT_TRUE(mock.ready());
  const std::string bomb = gzipped(std::string(80u << 20, '0'));
  ASSERT_LT(bomb.size(), 200u << 10);
  ScriptedHttpServer bomber([&](const std::string&) {
    return Answer{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                  "\r\n\r\n" + bomb};
  });
  StaticDir www;
  for (const std::string& api : {mock.url(), bomber.url()}) {
    SCOPED_TRACE(api);
    RunningServer server({"-no-tls", "-csrf=false", "-api-hosts", api, "-app-static-path", www.path()});
    const std::string target = "/api/v1/echo/big?mock=large=70000000";
    auto r = server.get(target, {{"Cookie", "zk-at=t"}, {"Accept-Encoding", "gzip"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kFailure);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(server.process().waitForOutput("ERROR: Failed to read response body from proxy Get \"" + api + target +
                                               "\": response body too large: more than 67108864 bytes"))
        << server.process().output();
  }
  // Below the bound, a large answer is relayed whole.
  RunningServer server({"-no-tls", "-csrf=false", "-api-hosts", mock.url(), "-app-static-path", www.path()});
  auto r = server.get("/api/v1/echo/big?mock=large=3000000", {{"Cookie", "zk-at=t"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 3000000u);
}

// The server's resident memory in KiB, from /proc.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(GatewayUpstreamFailures, MemoryOfLargeAnswersGoesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces glibc's, whose keeping of freed memory this is about";
#endif
  // A chunked answer (no size known ahead) just past the bound: the gateway
  // grows its buffer up to the bound, then drops it and answers 500.
  std::string body = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(1 << 20, 'x');
  for (int i = 0; i < 65; ++i) body += "100000\r\n" + piece + "\r\n";
  body += "0\r\n\r\n";
  ScriptedHttpServer api([&](const std::string&) { return Answer{body}; });
  StaticDir www;
  RunningServer server({"-no-tls", "-csrf=false", "-api-hosts", api.url(), "-app-static-path", www.path()});
  ASSERT_TRUE(server.listening());
  for (int i = 0; i < 2; ++i) {
    auto r = server.get("/api/v1/big", {{"Cookie", "zk-at=t"}});
    EXPECT_EQ(r.status, 500);
  }
  // Once the answers are gone, so is their memory: well under one 64 MiB
  // buffer (the server starts at some 12 MiB).
  EXPECT_LT(residentKiB(server.process().pid()), 48 << 10);
}

}  // namespace
}  // namespace zk::test
