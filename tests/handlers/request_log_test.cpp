/*
 * Checks the line RequestLog writes for a request and what it masks there. The fixture points the
 * application log at the write end of a pipe, passes requests through the layer, then closes that
 * end and reads back what was logged. Reading ends the capture, so a test reads once, after its
 * last request.
 */
#include "handlers/request_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/fake_http.hpp"

namespace zk::handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Captures what the application log writes, through a pipe.
class RequestLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    // The log lets go of the descriptor before it is closed, since its number may be reused by a
    // later open.
    log::Init(-1, log::kQuiet);
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // The write end has to be closed before the loop: read returns 0 only once no writer is left,
  // and would otherwise block on the empty pipe.
  std::string written() {
    log::Init(-1, log::kQuiet);
    ::close(fds_[1]);
    // Tells TearDown that this end is already closed.
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Runs RequestLog with the log at `level`; whether the next layer ran.
  bool run(bool enabled, log::Level level, http::Request& r) {
    log::Init(fds_[1], level);
    config::Config c;
    c.AppRequestLog = enabled;
    bool called = false;
    http::Handler next = [&called](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
      called = true;
      co_await http::respond(w, 200, "");
    };
    test::FakeResponseWriter w;
    test::runHandler(RequestLog(c, next), w, r);
    return called;
  }
  // The lower-case method, the mixed header spellings and the repeated Accept give the log line
  // something to normalise.
  static http::Request login() {
    http::Request r;
    r.method = "post";
    r.target = "/api/v1/auth/login?x=1";
    r.host = "ui.example.com";
    r.headers.add("content-type", "application/json");
    r.headers.add("Authorization", "Basic dXNlcjpzZWNyZXQ=");
    r.headers.add("Cookie", "zk-at=access-token-value");
    r.headers.add("X-CSRF-Token", "masked-token-value");
    r.headers.add("Accept", "a");
    r.headers.add("accept", "b");
    return r;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(RequestLogTest, LogsOneInfoLineWithCredentialsMasked) {
  auto r = login();
  EXPECT_TRUE(run(true, log::kInfo, r));
  std::string out = written();
  // Header names come out sorted and in canonical case, so X-CSRF-Token reads X-Csrf-Token. The
  // two Accept fields share one list, and a masked value stands without quotes.
  EXPECT_EQ(out,
            "INFO: Incoming request: POST ui.example.com/api/v1/auth/login?x=1 Headers: {\"Accept\": [\"a\", \"b\"], "
            "\"Authorization\": [<masked>], \"Content-Type\": [\"application/json\"], \"Cookie\": [<masked>], "
            "\"X-Csrf-Token\": [<masked>]}\n");
  EXPECT_THAT(out, Not(HasSubstr("dXNlcjpzZWNyZXQ")));
  EXPECT_THAT(out, Not(HasSubstr("access-token-value")));
  EXPECT_THAT(out, Not(HasSubstr("masked-token-value")));
}

// Both runs write to the same pipe, so a single read at the end covers them.
TEST_F(RequestLogTest, NothingWhenOffOrAboveInfo) {
  auto r = login();
  EXPECT_TRUE(run(false, log::kDebug, r));
  EXPECT_TRUE(run(true, log::kWarning, r));
  EXPECT_EQ(written(), "");
}

// The only newline left is the one that ends the log line. The escape byte 0x1b comes out as the
// four characters \x1b.
TEST_F(RequestLogTest, ControlBytesCannotForgeLines) {
  http::Request r;
  r.method = "GET";
  r.target = "/a";
  r.host = "h\x1b[31m";
  r.headers.add("X-Note", "one\ntwo");
  EXPECT_TRUE(run(true, log::kInfo, r));
  std::string out = written();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_THAT(out, HasSubstr("h\\x1b[31m/a"));
}

TEST_F(RequestLogTest, IdentityProviderCodeAndStateAreMasked) {
  http::Request r;
  r.method = "GET";
  r.target = "/api/v1/orgs/_ID_/callback?code=c0de-4f9a1&state=st4te-77b2e&x=1";
  r.host = "ui.example.com";
  EXPECT_TRUE(run(true, log::kInfo, r));
  std::string out = written();
  EXPECT_EQ(out, "INFO: Incoming request: GET ui.example.com/api/v1/orgs/_ID_/callback?code=***&state=***&x=1 "
                 "Headers: {}\n");
  // What the next layers see is untouched.
  EXPECT_EQ(r.target, "/api/v1/orgs/_ID_/callback?code=c0de-4f9a1&state=st4te-77b2e&x=1");
}

// Names match in any case.
TEST(IsCredentialHeader, Names) {
  for (const char* secret : {"authorization", "Proxy-Authorization", "COOKIE", "set-cookie", "x-csrf-token"}) {
    EXPECT_TRUE(isCredentialHeader(secret)) << secret;
  }
  for (const char* open : {"Accept", "Content-Type", "X-Requested-With"}) EXPECT_FALSE(isCredentialHeader(open));
}

}  // namespace
}  // namespace zk::handlers
