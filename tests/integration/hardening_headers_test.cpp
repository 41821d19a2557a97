// The response hardening headers (Content-Security-Policy, X-Frame-Options,
// Strict-Transport-Security) and the request log, through the running binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "browser_security.hpp"

namespace zk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Expected {
  std::optional<std::string> csp;
  std::optional<std::string> frame_options;
};

// Requests that end in different places inside the router: the web
// application, its index fallback, the API's own refusal, a cleaning redirect,
// a CORS preflight.
const std::vector<std::pair<std::string, std::string>> kInsideTheRouter = {
    {"GET", "/"},
    {"GET", "/settings/users"},
    {"GET", "/api/v1/things"},
    {"GET", "//a/./b"},
    {"OPTIONS", "/api/v1/things"},
};

void expectHeaders(RunningServer& server, const std::string& method, const std::string& target,
                   const Expected& expected) {
  SCOPED_TRACE(method + " " + target);
  HeaderList headers = {{"Origin", "https://a.test"}};
  if (method == "OPTIONS") headers.emplace_back("Access-Control-Request-Method", "GET");
  auto r = server.request(method, target, headers);
  EXPECT_NE(r.status, 403) << r.body;
  EXPECT_EQ(r.headerValues("Content-Security-Policy"),
            expected.csp ? std::vector<std::string>{*expected.csp} : std::vector<std::string>{});
  EXPECT_EQ(r.headerValues("X-Frame-Options"),
            expected.frame_options ? std::vector<std::string>{*expected.frame_options} : std::vector<std::string>{});
  EXPECT_FALSE(r.header("Strict-Transport-Security").has_value()) << "this server never terminates TLS here";
}

TEST(HardeningHeaders, ByConfiguration) {
  struct Case {
    std::vector<std::string> args;
    Expected expected;
  };
  const std::string kDefault(kDefaultCsp);
  const Case cases[] = {
      {{}, {kDefault, "DENY"}},
      {{"-no-tls"}, {kDefault, "DENY"}},
      {{"-csp=false"}, {std::nullopt, "DENY"}},
      {{"-x-frame-options=false"}, {kDefault, std::nullopt}},
      {{"-csp=false", "-x-frame-options=false"}, {std::nullopt, std::nullopt}},
      {{"-csp-rules", "default-src 'none'"}, {"default-src 'none'", "DENY"}},
      // HSTS belongs to the server's own TLS: behind a proxy and in plaintext
      // mode it is never sent.
      {{"-hsts"}, {kDefault, "DENY"}},
      {{"-hsts", "-no-tls", "-hsts-max-age", "600"}, {kDefault, "DENY"}},
      {{"-csrf=false"}, {kDefault, "DENY"}},
  };
  StaticDir www;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"-app-static-path", www.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunningServer server(args);
    ASSERT_TRUE(server.listening());
    for (const auto& [method, target] : kInsideTheRouter) expectHeaders(server, method, target, c.expected);
  }
}

TEST(HardeningHeaders, ExcludedPathsGetNone) {
  StaticDir www;
  for (const char* mode : {"-no-tls", "-hsts"}) {
    SCOPED_TRACE(mode);
    RunningServer server({"-app-static-path", www.path(), mode, "-browser-security-exclusions",
                          "/public,/api/v1/hook"});
    ASSERT_TRUE(server.listening());
    for (const char* target : {"/public", "/api/v1/hook"}) {
      auto r = server.get(target, {{"Origin", "https://a.test"}});
      EXPECT_FALSE(r.header("Content-Security-Policy").has_value()) << target;
      EXPECT_FALSE(r.header("X-Frame-Options").has_value()) << target;
      EXPECT_FALSE(r.header("Strict-Transport-Security").has_value()) << target;
    }
    // A neighbouring path is not excluded.
    auto r = server.get("/public/x");
    EXPECT_EQ(r.header("Content-Security-Policy"), std::string(kDefaultCsp));
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  }
}

// A login with Basic credentials, a session and the CSRF token, as the web
// application sends it.
TEST(RequestLog, CredentialsAreMasked) {
  StaticDir www;
  RunningServer server({"-app-static-path", www.path(), "-no-tls", "-app-request-log"});
  ASSERT_TRUE(server.listening());
  auto session = firstVisit(server);
  const std::string basic = encodeBase64("operator:s3cret-Passw0rd");
  auto r = server.request("POST", "/api/v1/auth/login?lang=en",
                          session.headers({{"Origin", "http://example.test"},
                                           {"Authorization", "Basic " + basic},
                                           {"X-Custom-Note", "visible-value"}}));
  EXPECT_NE(r.status, 403) << r.body;
  ASSERT_TRUE(server.process().waitForOutput("Incoming request: POST example.test/api/v1/auth/login?lang=en"));
  std::string out = server.process().output();
  std::string line = out.substr(out.find("Incoming request: POST"));
  line = line.substr(0, line.find('\n'));
  // The names are shown (in whatever letter case the dump uses).
  std::string lower = line;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_THAT(lower, HasSubstr("authorization"));
  EXPECT_THAT(lower, HasSubstr("cookie"));
  EXPECT_THAT(lower, HasSubstr("x-csrf-token"));
  EXPECT_THAT(line, HasSubstr("visible-value")) << "other header values are shown";
  for (const std::string& secret :
       {basic, std::string("s3cret-Passw0rd"), session.session_value, session.masked, std::string("Basic ")}) {
    EXPECT_THAT(out, Not(HasSubstr(secret))) << "a credential reached the log";
  }
}

TEST(RequestLog, MethodInUpperCaseAndTheTargetAsReceived) {
  StaticDir www;
  RunningServer server({"-app-static-path", www.path(), "-csrf=false", "-app-request-log"});
  ASSERT_TRUE(server.listening());
  server.request("patch", "/lower-case-method?a=1&b");
  EXPECT_TRUE(server.process().waitForOutput("Incoming request: PATCH example.test/lower-case-method?a=1&b "));
  // An absolute target is written whole, after the Host.
  server.request("GET", "http://example.test/absolute?q=1");
  EXPECT_TRUE(server.process().waitForOutput("Incoming request: GET example.testhttp://example.test/absolute?q=1 "));
}

TEST(RequestLog, OffByDefault) {
  StaticDir www;
  RunningServer server({"-app-static-path", www.path()});
  ASSERT_TRUE(server.listening());
  EXPECT_EQ(server.get("/not-logged").status, 200);
  // The API's own info line shows the log is written and up to date.
  EXPECT_EQ(server.get("/api/v1/marker").status, 401);
  ASSERT_TRUE(server.process().waitForOutput("API Call without authentication GET /api/v1/marker"));
  EXPECT_THAT(server.process().output(), Not(HasSubstr("Incoming request")));
}

// The request line belongs to the info level: at warning nothing is written,
// not even the listening line, so readiness is seen on the socket.
TEST(RequestLog, NothingAtWarningLevel) {
  StaticDir www;
  ProcessOptions options;
  options.env = cleanEnvironment();
  int port = freePort();
  options.args = {"-http-host", "127.0.0.1", "-http-port",      std::to_string(port), "-api-hosts", "http://127.0.0.1:1",
                  "-app-static-path", www.path(), "-app-request-log", "-app-log-level", "warning"};
  RunningProcess server(kServer, options);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(waitUntilAccepting(address));
  RawHttpClient client(address);
  EXPECT_EQ(client.roundTrip(buildRequest("GET", "/warning-level")).status, 200);
  auto result = server.stop();
  EXPECT_THAT(result.out, Not(HasSubstr("Incoming request")));
  EXPECT_THAT(result.out, Not(HasSubstr("/warning-level")));
}

}  // namespace
}  // namespace zk::test
