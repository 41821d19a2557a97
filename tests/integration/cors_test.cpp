// CORS on the API route through the running binary: which origins, methods
// and request headers earn Access-Control headers, preflight answers, the
// Vary values, exclusions, and the "[cors] " debug lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "browser_security.hpp"
#include "mock_api.hpp"

namespace zk::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Each test sends hand-made HTTP requests to a real gateway process and compares the parsed
// headers, in order, with exact lists. Two fixtures start one process for their whole suite,
// CorsDefaults with default options and CorsOrigins with an origin list and a mock API behind it,
// so tests in a suite share the server, its output and the mock's record of requests. The
// remaining tests start servers of their own because they vary the command line. Tests that look
// for the absence of something in shared output therefore depend on what ran before them.
const std::vector<std::string> kPreflightVary = {"Origin", "Access-Control-Request-Method",
                                                 "Access-Control-Request-Headers"};

// The Access-Control-* headers of a response, by name.
std::vector<std::string> accessControlHeaders(const RawResponse& r) {
  // Holds whole "name: value" strings in the order of r.headers. A header sent twice gives two
  // entries, so ElementsAre can check names, values, order and the absence of extras at once.
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It is case-sensitive.
    if (name.rfind("Access-Control-", 0) == 0) names.push_back(name + ": " + value);
  }
  return names;
}

// The first list is taken by value, so it is the copy that grows and constants such as
// kPreflightVary stay as they are.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Defaults: any origin, CSRF on, behind a proxy.
class CorsDefaults : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one gateway. The directory comes first because its
  // path is an argument of the server.
  static void SetUpTestSuite() {
    www_ = new StaticDir();
    server_ = new RunningServer({"-app-static-path", www_->path()});
  }
  static void TearDownTestSuite() {
    // The error output is read through the process object, so this has to come before the delete.
    // The server then goes before the directory it was given.
    expectNoSanitizerReport(server_->process());
    delete server_;
    delete www_;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test sends requests to a
  // server that never came up.
  void SetUp() override { ASSERT_TRUE(server_->listening()); }
  // Static because the suite-level set-up has no fixture object; inline lets the pointer be
  // initialised here without a definition outside the class.
  static inline StaticDir* www_ = nullptr;
  static inline RunningServer* server_ = nullptr;
};

TEST_F(CorsDefaults, AnyOriginGetsTheWildcardWithCredentials) {
  auto r = server_->get("/api/v1/things", {{"Origin", "https://anywhere.test"}});
  EXPECT_EQ(r.status, 401) << "still handed to the API handler";
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "Set-Cookie, X-Frame-Options, Content-Security-Policy");
  // Two layers contribute: "Cookie" goes away with -csrf=false, as ExposedHeadersAndVary shows,
  // while "Origin" comes from the CORS handling.
  EXPECT_THAT(listValues(r, "Vary"), ElementsAre("Cookie", "Origin"));
  // Allow-Methods and Max-Age belong to preflight answers, so an actual request must not carry
  // them.
  EXPECT_FALSE(r.header("Access-Control-Allow-Methods").has_value());
  EXPECT_FALSE(r.header("Access-Control-Max-Age").has_value());
}

TEST_F(CorsDefaults, WithoutOriginOnlyVary) {
  auto r = server_->get("/api/v1/things");
  EXPECT_EQ(r.status, 401);
  EXPECT_THAT(accessControlHeaders(r), IsEmpty());
  // Vary names Origin even though none was sent: a cache must not reuse this answer, which has no
  // CORS headers, for a request that does have an origin.
  EXPECT_THAT(listValues(r, "Vary"), ElementsAre("Cookie", "Origin"));
}

TEST_F(CorsDefaults, PreflightAnswersWildcard) {
  auto r = server_->request("OPTIONS", "/api/v1/things",
                            {{"Origin", "https://anywhere.test"},
                             {"Access-Control-Request-Method", "POST"},
                             {"Access-Control-Request-Headers", "content-type,x-csrf-token"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // ElementsAre also proves what is missing: a preflight answer has no Expose-Headers and no
  // Max-Age. The requested method and header list come back exactly as asked.
  EXPECT_THAT(accessControlHeaders(r),
              ElementsAre("Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: POST",
                          "Access-Control-Allow-Headers: content-type,x-csrf-token",
                          "Access-Control-Allow-Credentials: true"));
  EXPECT_THAT(listValues(r, "Vary"), ElementsAre("Cookie", "Origin", "Access-Control-Request-Method",
                                                 "Access-Control-Request-Headers"));
  // Answered inside the chain: the hardening headers are there.
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Content-Security-Policy"), kDefaultCsp);
}

TEST_F(CorsDefaults, WebApplicationRouteHasNoCors) {
  auto r = server_->get("/settings", {{"Origin", "https://anywhere.test"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(accessControlHeaders(r), IsEmpty());
  // Only "Origin" is ruled out, since other layers may add Vary values of their own on this route.
  EXPECT_THAT(listValues(r, "Vary"), Not(::testing::Contains("Origin")));
  auto preflight = server_->request("OPTIONS", "/settings",
                                    {{"Origin", "https://anywhere.test"}, {"Access-Control-Request-Method", "PUT"}});
  // The exact status is left open. What matters is that no CORS layer answered with its 204.
  EXPECT_NE(preflight.status, 204);
  EXPECT_THAT(accessControlHeaders(preflight), IsEmpty());
}

// The exposed headers follow -hsts and -csp; Vary follows -csrf.
TEST(CorsConfiguration, ExposedHeadersAndVary) {
  struct Case {
    std::vector<std::string> args;
    const char* exposed;
    std::vector<std::string> vary;
  };
  // Each row changes one thing against the default list. -hsts inserts its header before
  // Content-Security-Policy, -csp=false removes the last name, and -csrf=false takes "Cookie" out
  // of Vary. Switching X-Frame-Options off leaves its name in the exposed list, so that name does
  // not follow its flag.
  const Case cases[] = {
      {{"-hsts"}, "Set-Cookie, X-Frame-Options, Strict-Transport-Security, Content-Security-Policy",
       {"Cookie", "Origin"}},
      {{"-csp=false"}, "Set-Cookie, X-Frame-Options", {"Cookie", "Origin"}},
      {{"-csp=false", "-x-frame-options=false"}, "Set-Cookie, X-Frame-Options", {"Cookie", "Origin"}},
      {{"-csrf=false"}, "Set-Cookie, X-Frame-Options, Content-Security-Policy", {"Origin"}},
  };
  StaticDir www;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // These are start-up options, so every row needs a fresh process, which ends with the loop
    // pass.
    RunningServer server(with({"-app-static-path", www.path()}, c.args));
    ASSERT_TRUE(server.listening());
    auto r = server.get("/api/v1/things", {{"Origin", "https://anywhere.test"}});
    EXPECT_EQ(r.header("Access-Control-Expose-Headers"), c.exposed);
    // Compares whole vectors, so both the order and the number of Vary values count.
    EXPECT_EQ(listValues(r, "Vary"), c.vary);
  }
}

#ifdef ZK_MOCK_API_BINARY

constexpr const char* kAllowedOrigins = "https://App.Example.test,https://*.wild.test,https://a.test, https://b.test";

// A list of allowed origins, an excluded API path, a real upstream that
// shows what reached it, and the CORS debug lines.
class CorsOrigins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    www_ = new StaticDir();
    api_ = new MockApi();
    // The mock has to exist first because its URL is an argument here. The debug level is what
    // makes the "[cors]" lines appear for DebugLinesTellWhatHappened.
    server_ = new RunningServer({"-app-static-path", www_->path(), "-api-hosts", api_->url(), "-cors-allowed-origins",
                                 kAllowedOrigins, "-browser-security-exclusions", "/api/v1/hook", "-app-log-level",
                                 "debug"});
  }
  static void TearDownTestSuite() {
    // Both processes are checked while their objects still exist; afterwards the gateway is
    // deleted before the API and the directory it uses.
    expectNoSanitizerReport(server_->process());
    expectNoSanitizerReport(api_->process(), "mock-api");
    delete server_;
    delete api_;
    delete www_;
  }
  void SetUp() override {
    ASSERT_TRUE(api_->ready());
    ASSERT_TRUE(server_->listening());
  }
  // Adds no headers itself, so a caller can leave out Origin and see the refusal. Without an
  // Access-Control-Request-Method the request would count as an actual one, not a preflight.
  static RawResponse preflight(const HeaderList& headers, const char* target = "/api/v1/auth/whoami") {
    return server_->request("OPTIONS", target, headers);
  }
  static inline StaticDir* www_ = nullptr;
  static inline MockApi* api_ = nullptr;
  static inline RunningServer* server_ = nullptr;
};

TEST_F(CorsOrigins, ActualRequestsByOrigin) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://app.example.test", true},
      {"HTTPS://APP.EXAMPLE.TEST", true},  // compared in lower case, echoed as sent
      {"https://app.example.test:8443", false},
      {"http://app.example.test", false},
      {"https://x.wild.test", true},
      {"https://x.y.wild.test", true},
      {"https://.wild.test", true},  // the "*" may stand for nothing
      {"https://wild.test", false},
      {"http://x.wild.test", false},
      {"https://a.test", true},
      {"https://b.test", false},  // its entry begins with a blank
      {"https://evil.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto r = server_->get("/api/v1/things", {{"Origin", c.origin}});
    EXPECT_EQ(r.status, 401);
    // Checked before the branch because refused origins get the same Vary: the answer depended on
    // Origin either way.
    EXPECT_THAT(listValues(r, "Vary"), ElementsAre("Cookie", "Origin"));
    if (c.allowed) {
      // With a list configured the origin itself is echoed, in the case it was sent, where the
      // default set-up answers "*".
      EXPECT_THAT(accessControlHeaders(r),
                  ElementsAre(std::string("Access-Control-Allow-Origin: ") + c.origin,
                              "Access-Control-Expose-Headers: Set-Cookie, X-Frame-Options, Content-Security-Policy",
                              "Access-Control-Allow-Credentials: true"));
    } else {
      EXPECT_THAT(accessControlHeaders(r), IsEmpty());
    }
  }
}

TEST_F(CorsOrigins, ActualRequestMethodMustBeAllowed) {
  // TRACE is not an allowed method: only Vary, and the request is still served.
  auto trace = server_->request("TRACE", "/api/v1/things", {{"Origin", "https://a.test"}});
  EXPECT_EQ(trace.status, 401);
  // A refused method only costs the CORS headers. The 401 above is the same status a GET of this
  // path gets, so the request went on.
  EXPECT_THAT(accessControlHeaders(trace), IsEmpty());
  EXPECT_THAT(listValues(trace, "Vary"), ElementsAre("Cookie", "Origin"));
  // OPTIONS without Access-Control-Request-Method is an actual request.
  auto options = server_->request("OPTIONS", "/api/v1/things", {{"Origin", "https://a.test"}});
  // A preflight would have ended in 204, so the 401 tells the two kinds of OPTIONS apart.
  EXPECT_EQ(options.status, 401) << "reached the API handler";
  EXPECT_EQ(options.header("Access-Control-Allow-Origin"), "https://a.test");
  EXPECT_THAT(listValues(options, "Vary"), ElementsAre("Cookie", "Origin"));
  // So is one whose Access-Control-Request-Method is empty.
  auto empty_method = server_->request("OPTIONS", "/api/v1/things",
                                       {{"Origin", "https://a.test"}, {"Access-Control-Request-Method", ""}});
  EXPECT_EQ(empty_method.status, 401);
  EXPECT_EQ(empty_method.header("Access-Control-Allow-Origin"), "https://a.test");
  // Together with the 401 this shows the empty value was treated like a missing header, since a
  // preflight would name a method here.
  EXPECT_FALSE(empty_method.header("Access-Control-Allow-Methods").has_value());
}

TEST_F(CorsOrigins, PreflightAcceptedAnswers) {
  struct Case {
    const char* name;
    HeaderList request;
    std::vector<std::string> expected;  // the Access-Control headers, in order
  };
  // Matches the wildcard entry, so the cases also show that a preflight echoes the concrete origin
  // and not the pattern.
  const std::string origin = "https://x.wild.test";
  const std::string allow_origin = "Access-Control-Allow-Origin: " + origin;
  // The comma cases mark a limit: 15 commas pass here and 16 are refused in
  // PreflightRefusalsLeaveOnlyVary. When the names arrive on two header lines, the answer has two
  // Allow-Headers lines as well, one for each, which is why the expected list repeats that name.
  const Case cases[] = {
      {"method and two headers",
       {{"Access-Control-Request-Method", "DELETE"},
        {"Access-Control-Request-Headers", "content-type,x-csrf-token"}},
       {allow_origin, "Access-Control-Allow-Methods: DELETE",
        "Access-Control-Allow-Headers: content-type,x-csrf-token", "Access-Control-Allow-Credentials: true"}},
      {"PATCH without headers",
       {{"Access-Control-Request-Method", "PATCH"}},
       {allow_origin, "Access-Control-Allow-Methods: PATCH", "Access-Control-Allow-Credentials: true"}},
      {"OPTIONS is always a method that passes",
       {{"Access-Control-Request-Method", "OPTIONS"}},
       {allow_origin, "Access-Control-Allow-Methods: OPTIONS", "Access-Control-Allow-Credentials: true"}},
      {"empty header list",
       {{"Access-Control-Request-Method", "PUT"}, {"Access-Control-Request-Headers", ""}},
       {allow_origin, "Access-Control-Allow-Methods: PUT", "Access-Control-Allow-Credentials: true"}},
      {"one blank around a name",
       {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", " accept, x-requested-with "}},
       {allow_origin, "Access-Control-Allow-Methods: POST",
        "Access-Control-Allow-Headers: accept, x-requested-with", "Access-Control-Allow-Credentials: true"}},
      {"15 commas",
       {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", std::string(15, ',')}},
       {allow_origin, "Access-Control-Allow-Methods: POST",
        "Access-Control-Allow-Headers: " + std::string(15, ','), "Access-Control-Allow-Credentials: true"}},
      {"names in order over two lines",
       {{"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type"},
        {"Access-Control-Request-Headers", "origin,x-csrf-token"}},
       {allow_origin, "Access-Control-Allow-Methods: POST", "Access-Control-Allow-Headers: content-type",
        "Access-Control-Allow-Headers: origin,x-csrf-token", "Access-Control-Allow-Credentials: true"}},
      {"private network request ignored",
       {{"Access-Control-Request-Method", "GET"}, {"Access-Control-Request-Private-Network", "true"}},
       {allow_origin, "Access-Control-Allow-Methods: GET", "Access-Control-Allow-Credentials: true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers = {{"Origin", origin}};
    // Inserts the case's headers one by one, so a name given twice is sent as two separate header
    // lines and not merged.
    headers.insert(headers.end(), c.request.begin(), c.request.end());
    auto r = preflight(headers);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(accessControlHeaders(r), c.expected);
    // Gives Cookie, Origin, Access-Control-Request-Method, Access-Control-Request-Headers.
    // listValues splits at commas, so it does not matter how the values are spread over header
    // lines.
    EXPECT_EQ(listValues(r, "Vary"), with({"Cookie"}, kPreflightVary));
  }
  // The mock is shared by the suite, and ExcludedPathBypassesCors does send it an OPTIONS request.
  // This check must run before that test, which the order of definition ensures.
  EXPECT_THAT(api_->requests(), Not(HasSubstr("OPTIONS"))) << "preflights are never forwarded";
}

TEST_F(CorsOrigins, PreflightRefusalsLeaveOnlyVary) {
  struct Case {
    const char* name;
    HeaderList request;
  };
  auto method = [](const char* m) { return std::pair<std::string, std::string>("Access-Control-Request-Method", m); };
  auto asking = [](std::string h) { return std::pair<std::string, std::string>("Access-Control-Request-Headers", h); };
  // An origin known to pass, so that in the rows using it only the method or the header names can
  // be the cause of the refusal.
  const std::pair<std::string, std::string> allowed_origin = {"Origin", "https://a.test"};
  // Header names must be lower case, known, in ascending order and without repeats, with at most
  // one blank on either side. The order carries on across lines: "x-csrf-token" on one line and
  // "content-type" on the next is refused, although each would pass alone.
  const Case cases[] = {
      {"no origin", {method("POST")}},
      {"origin not allowed", {{"Origin", "https://evil.test"}, method("POST")}},
      {"lower-case method", {allowed_origin, method("patch")}},
      {"method not in the list", {allowed_origin, method("TRACE")}},
      {"names out of order", {allowed_origin, method("POST"), asking("x-csrf-token,content-type")}},
      {"capitalised name", {allowed_origin, method("POST"), asking("Content-Type")}},
      {"unknown name", {allowed_origin, method("POST"), asking("x-custom")}},
      {"repeated name", {allowed_origin, method("POST"), asking("content-type,content-type")}},
      {"16 commas", {allowed_origin, method("POST"), asking(std::string(16, ','))}},
      // (Blanks at the ends of the whole header line are not part of its value.)
      {"two blanks before a name", {allowed_origin, method("POST"), asking("accept,  content-type")}},
      {"two blanks after a name", {allowed_origin, method("POST"), asking("accept  ,content-type")}},
      {"lines out of order",
       {allowed_origin, method("POST"), asking("x-csrf-token"), asking("content-type")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = preflight(c.request);
    // A refusal has the same status as an acceptance. The browser learns of it only from the
    // missing Access-Control headers.
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_THAT(accessControlHeaders(r), IsEmpty());
    EXPECT_EQ(listValues(r, "Vary"), with({"Cookie"}, kPreflightVary));
  }
  // Refused preflights stop at the gateway too. Like the check in PreflightAcceptedAnswers, this
  // has to come before the excluded path is used.
  EXPECT_THAT(api_->requests(), Not(HasSubstr("OPTIONS")));
}

TEST_F(CorsOrigins, ExcludedPathBypassesCors) {
  auto r = server_->get("/api/v1/hook", {{"Origin", "https://a.test"}});
  EXPECT_THAT(accessControlHeaders(r), IsEmpty());
  // Not even "Cookie" is listed, so the exclusion skips the CSRF layer's Vary value along with the
  // CORS one.
  EXPECT_FALSE(r.header("Vary").has_value());
  // Its preflight goes to the API like any request.
  auto p = preflight({{"Origin", "https://a.test"}, {"Access-Control-Request-Method", "POST"}}, "/api/v1/hook");
  EXPECT_EQ(p.status, 404) << "the mock API's answer";
  EXPECT_THAT(accessControlHeaders(p), IsEmpty());
  // The mock's own record proves the preflight was forwarded, which the 404 alone would not.
  EXPECT_THAT(api_->requests(), HasSubstr("OPTIONS /api/v1/hook 404"));
}

// Each debug line: the prefix, the local date and time, the message.
std::string corsLine(const std::string& message_regex) {
  // The message goes into the pattern unescaped, so callers must escape literal text themselves.
  // The closing newline ties the match to the end of the line: extra text after the message makes
  // it fail.
  return R"(\[cors\] [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )" + message_regex + "\n";
}

TEST_F(CorsOrigins, DebugLinesTellWhatHappened) {
  // Brings a cookie along so that the answer has a Set-Cookie header for the header-set line to
  // name.
  server_->get("/api/v1/things", {{"Origin", "https://a.test"}, {"Cookie", "zk-csrf=stale"}});
  server_->get("/api/v1/things", {{"Origin", "https://evil.test"}});
  server_->get("/api/v1/things");
  server_->request("TRACE", "/api/v1/things", {{"Origin", "https://a.test"}});
  preflight({{"Access-Control-Request-Method", "PUT"}});
  preflight({{"Origin", "https://evil.test"}, {"Access-Control-Request-Method", "PUT"}});
  preflight({{"Origin", "https://a.test"}, {"Access-Control-Request-Method", "patch"}});
  // Refused because "x-csrf-token" stands before "content-type". The second header line shows how
  // several values are logged: side by side with a blank, inside one pair of brackets.
  preflight({{"Origin", "https://a.test"},
             {"Access-Control-Request-Method", "PUT"},
             {"Access-Control-Request-Headers", "x-csrf-token,content-type"},
             {"Access-Control-Request-Headers", "accept"}});
  // The one preflight in this test that is accepted, and so the one that logs its response
  // headers.
  preflight({{"Origin", "https://a.test"},
             {"Access-Control-Request-Method", "PUT"},
             {"Access-Control-Request-Headers", "content-type"}});
  ASSERT_TRUE(server_->process().waitForOutput("Preflight response headers"));
  const std::string out = server_->process().output();
  const std::string csp = R"(default-src 'self'; font-src 'self' data:; script-src 'self' 'unsafe-eval'; )"
                          R"(connect-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline';)"
                          R"(base-uri 'self';form-action 'self')";
  // Puts a backslash before each regex metacharacter, so "map[Vary" becomes "map\[Vary". Without
  // it the brackets of the logged header map would be read as character classes.
  auto escaped = [](std::string text) {
    std::string out;
    for (char c : text) {
      if (std::string_view(".[]()*+?^$|\\{}").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  };
  EXPECT_THAT(out, ContainsRegex(corsLine("Handler: Actual request")));
  // The header set as it stands, Set-Cookie named without its values.
  EXPECT_THAT(out, ContainsRegex(corsLine(escaped(
                       "  Actual response added headers: map[Access-Control-Allow-Credentials:[true] "
                       "Access-Control-Allow-Origin:[https://a.test] Access-Control-Expose-Headers:[Set-Cookie, "
                       "X-Frame-Options, Content-Security-Policy] Content-Security-Policy:[" +
                       csp + "] Set-Cookie Vary:[Cookie Origin] X-Frame-Options:[DENY]]"))));
  // Escaped by hand, as the dot is the only special character. The two leading blanks are part of
  // the message and follow the blank that ends the timestamp.
  EXPECT_THAT(out, ContainsRegex(corsLine("  Actual request no headers added: origin 'https://evil\\.test' not allowed")));
  EXPECT_THAT(out, ContainsRegex(corsLine("  Actual request no headers added: missing origin")));
  EXPECT_THAT(out, ContainsRegex(corsLine("  Actual request no headers added: method 'TRACE' not allowed")));
  EXPECT_THAT(out, ContainsRegex(corsLine("Handler: Preflight request")));
  EXPECT_THAT(out, ContainsRegex(corsLine("  Preflight aborted: empty origin")));
  EXPECT_THAT(out, ContainsRegex(corsLine("  Preflight aborted: origin 'https://evil\\.test' not allowed")));
  EXPECT_THAT(out, ContainsRegex(corsLine("  Preflight aborted: method 'patch' not allowed")));
  EXPECT_THAT(out, ContainsRegex(corsLine(
                       escaped("  Preflight aborted: headers '[x-csrf-token,content-type accept]' not allowed"))));
  // The map prints values with blanks between them, so "[Cookie Origin,
  // Access-Control-Request-Method, ...]" is two Vary values: "Cookie", and a single one in which
  // the CORS layer joins its three names with commas.
  EXPECT_THAT(out, ContainsRegex(corsLine(escaped(
                       "  Preflight response headers: map[Access-Control-Allow-Credentials:[true] "
                       "Access-Control-Allow-Headers:[content-type] Access-Control-Allow-Methods:[PUT] "
                       "Access-Control-Allow-Origin:[https://a.test] Content-Security-Policy:[" +
                       csp + "] Set-Cookie Vary:[Cookie Origin, Access-Control-Request-Method, "
                             "Access-Control-Request-Headers] X-Frame-Options:[DENY]]"))));
  // Cookie values never reach the debug output.
  EXPECT_THAT(out, Not(HasSubstr("csrf_token=")));
}

#endif  // ZK_MOCK_API_BINARY

TEST(CorsDebug, NoDebugLinesAboveDebugLevel) {
  StaticDir www;
  // The request log is switched on only for syncRequestLog, which needs a line to wait for; the
  // log level stays at its default.
  RunningServer server({"-app-static-path", www.path(), "-app-request-log"});
  ASSERT_TRUE(server.listening());
  server.get("/api/v1/things", {{"Origin", "https://a.test"}});
  server.request("OPTIONS", "/api/v1/things", {{"Origin", "https://a.test"}, {"Access-Control-Request-Method", "PUT"}});
  // Absence can be checked only once the output is complete. The marker request is logged after
  // the two above, so their lines would already be there.
  ASSERT_TRUE(syncRequestLog(server, "after-cors-requests"));
  EXPECT_THAT(server.process().output(), Not(HasSubstr("[cors]")));
}

}  // namespace
}  // namespace zk::test
