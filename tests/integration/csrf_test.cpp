// CSRF protection through the running binary: the two CSRF cookies, the
// origin, referer and token checks with their refusals, exclusions, and the
// transport modes that change them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "browser_security.hpp"

namespace zk::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Browsers reach the server as example.test (the Host every request here
// carries); behind a proxy their origin is therefore https://example.test.
constexpr const char* kTrusted = "trusted.test:8443,https://withscheme.test, spaced.test";
constexpr const char* kExcluded = "/hook,/api/v1/hook";

std::vector<std::string> securityArgs(const StaticDir& www, std::vector<std::string> mode) {
  std::vector<std::string> args = {"-app-static-path",     www.path(), "-app-request-log",
                                   "-csrf-trusted-origins", kTrusted,   "-browser-security-exclusions",
                                   kExcluded,               "-cors-allowed-origins", "https://cors-allowed.test"};
  args.insert(args.begin(), mode.begin(), mode.end());
  return args;
}

// What every refusal of the CSRF layer looks like: nothing of the inner
// layers, only the plain-text reason.
void expectRefusal(const RawResponse& r, const std::string& reason, const std::string& context) {
  SCOPED_TRACE(context);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Forbidden - " + reason + "\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(r.header("Content-Security-Policy").has_value());
  EXPECT_FALSE(r.header("X-Frame-Options").has_value());
  EXPECT_FALSE(r.header("Strict-Transport-Security").has_value());
  EXPECT_FALSE(r.header("Vary").has_value());
  EXPECT_FALSE(findSetCookie(r, kCsrfTokenCookie).has_value());
  EXPECT_FALSE(findSetCookie(r, kApiTimeoutCookie).has_value()) << "the web application must not have run";
}

// A request that passed the layer and was answered by the web application.
void expectPassed(const RawResponse& r, const std::string& context) {
  SCOPED_TRACE(context);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("<title>index</title>"));
  EXPECT_THAT(listValues(r, "Vary"), Contains("Cookie"));
  EXPECT_TRUE(findSetCookie(r, kCsrfTokenCookie).has_value());
  EXPECT_TRUE(r.header("Content-Security-Policy").has_value());
}

constexpr std::string_view kBoundary = "----zkBoundary7MA4YWxk";

std::string multipartBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + std::string(kBoundary) + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    body += value + "\r\n";
  }
  body += "--" + std::string(kBoundary) + "--\r\n";
  return body;
}

std::string multipartType() { return "multipart/form-data; boundary=" + std::string(kBoundary); }

// One server per transport mode, shared by the tests of that mode.
template <typename Mode>
class CsrfSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    www_ = new StaticDir();
    server_ = new RunningServer(securityArgs(*www_, Mode::args()));
  }
  static void TearDownTestSuite() {
    expectNoSanitizerReport(server_->process());
    delete server_;
    delete www_;
    server_ = nullptr;
    www_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->listening()); }
  static inline StaticDir* www_ = nullptr;
  static inline RunningServer* server_ = nullptr;
};

// Neither -tls nor -no-tls: behind a TLS-terminating proxy.
struct BehindProxy {
  static std::vector<std::string> args() { return {}; }
};
struct Plaintext {
  static std::vector<std::string> args() { return {"-no-tls"}; }
};
using CsrfBehindProxy = CsrfSuite<BehindProxy>;
using CsrfPlaintext = CsrfSuite<Plaintext>;

TEST_F(CsrfBehindProxy, FirstVisitGetsBothCookies) {
  auto r = server_->get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(listValues(r, "Vary"), Contains("Cookie"));
  auto date = parseHttpDate(r.header("Date").value_or(""));
  ASSERT_TRUE(date.has_value());

  auto session = findSessionCookie(r);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->value.size(), 144u) << session->raw;
  EXPECT_THAT(session->value, MatchesRegex("[A-Za-z0-9_=-]+"));
  EXPECT_EQ(session->attr("Path"), "/");
  EXPECT_FALSE(session->has("Domain"));
  EXPECT_EQ(session->attr("Max-Age"), "43200");
  auto expires = parseHttpDate(session->attr("Expires").value_or(""));
  ASSERT_TRUE(expires.has_value()) << session->raw;
  EXPECT_NEAR(static_cast<double>(*expires - *date), 43200.0, 2.0);
  EXPECT_TRUE(session->has("HttpOnly"));
  EXPECT_TRUE(session->has("Secure")) << "behind a TLS-terminating proxy cookies are Secure";
  EXPECT_EQ(session->attr("SameSite"), "Strict");

  auto token = findSetCookie(r, kCsrfTokenCookie);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->value.size(), 88u);
  EXPECT_THAT(token->value, MatchesRegex("[A-Za-z0-9+/]+=="));
  EXPECT_EQ(token->attr("Path"), "/");
  EXPECT_FALSE(token->has("Domain"));
  EXPECT_EQ(token->attr("Max-Age"), "43200");
  EXPECT_FALSE(token->has("Expires"));
  EXPECT_FALSE(token->has("HttpOnly")) << "the web application reads this cookie";
  EXPECT_TRUE(token->has("Secure"));
  EXPECT_EQ(token->attr("SameSite"), "Strict");

  // The masked token stands for the token the session cookie carries.
  auto signed_value = readSessionCookieValue(session->value);
  ASSERT_TRUE(signed_value.has_value()) << session->value;
  EXPECT_EQ(signed_value->token.size(), 32u);
  EXPECT_EQ(unmaskToken(token->value), signed_value->token);
  EXPECT_NEAR(std::stod(signed_value->timestamp), static_cast<double>(*date), 2.0);
}

TEST_F(CsrfBehindProxy, LaterVisitKeepsTheSessionCookieAndMasksAnew) {
  auto first = firstVisit(*server_);
  auto r = server_->get("/", {{"Cookie", first.session_name + "=" + first.session_value}});
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(findSessionCookie(r).has_value()) << "a valid session cookie is never renewed";
  auto token = findSetCookie(r, kCsrfTokenCookie);
  ASSERT_TRUE(token.has_value());
  EXPECT_NE(token->value, first.masked);
  ASSERT_TRUE(unmaskToken(first.masked).has_value());
  EXPECT_EQ(unmaskToken(token->value), unmaskToken(first.masked));
}

TEST_F(CsrfBehindProxy, SafeMethodsPassWithoutAnyCheck) {
  for (const char* method : {"GET", "HEAD", "OPTIONS", "TRACE"}) {
    auto r = server_->request(method, "/safe", {{"Origin", "https://evil.test"}, {"Referer", "http://evil.test/"}});
    EXPECT_NE(r.status, 403) << method << ": " << r.body;
    EXPECT_TRUE(findSetCookie(r, kCsrfTokenCookie).has_value()) << method;
    EXPECT_TRUE(findSessionCookie(r).has_value()) << method;
    EXPECT_THAT(listValues(r, "Vary"), Contains("Cookie")) << method;
  }
}

struct RefusalCase {
  const char* name;
  const char* method;
  HeaderList headers;  // besides the session's Cookie
  enum Token { kHeader, kNone, kForeign, kLiteral } token;
  std::string literal;  // the X-CSRF-Token value for kLiteral
  const char* reason;
  std::string body = {};
  std::string content_type = {};
  std::string query = {};
};

std::vector<RefusalCase> proxyRefusals() {
  using T = RefusalCase;
  const std::string short_token = encodeBase64(std::string(63, 'a'));
  const std::string long_token = encodeBase64(std::string(65, 'a'));
  return {
      {"http origin", "POST", {{"Origin", "http://example.test"}}, T::kHeader, "", "origin invalid"},
      {"other host", "POST", {{"Origin", "https://other.test"}}, T::kHeader, "", "origin invalid"},
      {"port added", "POST", {{"Origin", "https://example.test:443"}}, T::kHeader, "", "origin invalid"},
      {"host case", "POST", {{"Origin", "https://EXAMPLE.test"}}, T::kHeader, "", "origin invalid"},
      {"opaque origin", "POST", {{"Origin", "null"}}, T::kHeader, "", "origin invalid"},
      {"unparsable origin", "POST", {{"Origin", "http://%zz"}}, T::kHeader, "", "origin invalid"},
      {"trusted host without its port", "POST", {{"Origin", "https://trusted.test"}}, T::kHeader, "",
       "origin invalid"},
      {"trusted host in upper case", "POST", {{"Origin", "https://TRUSTED.test:8443"}}, T::kHeader, "",
       "origin invalid"},
      {"trusted entry written with a scheme", "POST", {{"Origin", "https://withscheme.test"}}, T::kHeader, "",
       "origin invalid"},
      {"trusted entry after a blank", "POST", {{"Origin", "https://spaced.test"}}, T::kHeader, "",
       "origin invalid"},
      {"allowed by CORS but not trusted", "POST", {{"Origin", "https://cors-allowed.test"}}, T::kHeader, "",
       "origin invalid"},
      {"another Host from a proxy", "POST", {{"Host", "backend:8080"}, {"Origin", "https://example.test"}},
       T::kHeader, "", "origin invalid"},
      {"no origin, no referer", "POST", {}, T::kHeader, "", "referer not supplied"},
      {"empty origin, no referer", "POST", {{"Origin", ""}}, T::kHeader, "", "referer not supplied"},
      {"empty referer", "POST", {{"Referer", ""}}, T::kHeader, "", "referer not supplied"},
      {"unparsable referer", "POST", {{"Referer", "http://%zz/"}}, T::kHeader, "", "referer not supplied"},
      {"empty referer as a URL", "POST", {{"Referer", "#"}}, T::kHeader, "", "referer not supplied"},
      {"http referer", "POST", {{"Referer", "http://example.test/page"}}, T::kHeader, "", "referer invalid"},
      {"http referer in upper case", "POST", {{"Referer", "HTTP://example.test/page"}}, T::kHeader, "",
       "referer invalid"},
      {"referer on another host", "POST", {{"Referer", "https://other.test/page"}}, T::kHeader, "",
       "referer invalid"},
      {"lower-case method", "post", {}, T::kHeader, "", "referer not supplied"},
      {"no token", "POST", {{"Origin", "https://example.test"}}, T::kNone, "", "CSRF token not found in request"},
      {"PUT without token", "PUT", {{"Origin", "https://example.test"}}, T::kNone, "",
       "CSRF token not found in request"},
      {"PATCH without token", "PATCH", {{"Origin", "https://example.test"}}, T::kNone, "",
       "CSRF token not found in request"},
      {"DELETE without token", "DELETE", {{"Origin", "https://example.test"}}, T::kNone, "",
       "CSRF token not found in request"},
      {"token not base64", "POST", {{"Origin", "https://example.test"}}, T::kLiteral, "not*base64!", "CSRF token invalid"},
      {"token of 63 bytes", "POST", {{"Origin", "https://example.test"}}, T::kLiteral, short_token,
       "CSRF token invalid"},
      {"token of 65 bytes", "POST", {{"Origin", "https://example.test"}}, T::kLiteral, long_token,
       "CSRF token invalid"},
      {"token of another session", "POST", {{"Origin", "https://example.test"}}, T::kForeign, "",
       "CSRF token invalid"},
      {"token only in the query", "POST", {{"Origin", "https://example.test"}}, T::kNone, "",
       "CSRF token not found in request", "", "", "csrf_token=MASKED"},
      {"form token in a DELETE body", "DELETE", {{"Origin", "https://example.test"}}, T::kNone, "",
       "CSRF token not found in request", "csrf_token=MASKED", "application/x-www-form-urlencoded"},
      {"form token under another name", "POST", {{"Origin", "https://example.test"}}, T::kNone, "",
       "CSRF token not found in request", "token=MASKED", "application/x-www-form-urlencoded"},
      {"first of two form tokens is wrong", "POST", {{"Origin", "https://example.test"}}, T::kNone, "",
       "CSRF token invalid", "csrf_token=wrong&csrf_token=MASKED", "application/x-www-form-urlencoded"},
      {"form token in a text body", "POST", {{"Origin", "https://example.test"}}, T::kNone, "",
       "CSRF token not found in request", "csrf_token=MASKED", "text/plain"},
  };
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

void runRefusals(RunningServer& server, const std::vector<RefusalCase>& cases, const std::string& mode) {
  auto session = firstVisit(server);
  auto foreign = firstVisit(server);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    HeaderList headers = {{"Cookie", session.cookieHeader()}};
    if (c.token == RefusalCase::kHeader) headers.emplace_back("X-CSRF-Token", session.masked);
    if (c.token == RefusalCase::kForeign) headers.emplace_back("X-CSRF-Token", foreign.masked);
    if (c.token == RefusalCase::kLiteral) headers.emplace_back("X-CSRF-Token", c.literal);
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    std::string target = "/refused-" + mode + "-" + std::to_string(i);
    if (!c.query.empty()) target.append("?").append(replaceAll(c.query, "MASKED", formEncode(session.masked)));
    auto r = server.request(c.method, target, headers, replaceAll(c.body, "MASKED", formEncode(session.masked)));
    expectRefusal(r, c.reason, mode + ": " + c.name);
    EXPECT_FALSE(findSessionCookie(r).has_value()) << c.name << ": the session cookie was valid";
  }
  // Refused requests never reach the request log.
  ASSERT_TRUE(syncRequestLog(server, "after-refusals-" + mode));
  EXPECT_THAT(server.process().output(), Not(HasSubstr("/refused-" + mode)));
}

TEST_F(CsrfBehindProxy, RefusalsCarryTheirReasonAndNothingElse) { runRefusals(*server_, proxyRefusals(), "proxy"); }

struct PassCase {
  const char* name;
  const char* method;
  HeaderList headers;
  bool header_token = true;
  std::string body = {};
  std::string content_type = {};
};

void runPasses(RunningServer& server, const std::vector<PassCase>& cases, const std::string& mode) {
  auto session = firstVisit(server);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    HeaderList headers = {{"Cookie", session.cookieHeader()}};
    if (c.header_token) headers.emplace_back("X-CSRF-Token", session.masked);
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    for (auto [name, value] : c.headers) headers.emplace_back(name, value == "MASKED" ? session.masked : value);
    std::string target = "/passed-" + mode + "-" + std::to_string(i);
    auto r = server.request(c.method, target, headers, replaceAll(c.body, "MASKED", formEncode(session.masked)));
    expectPassed(r, mode + ": " + c.name);
    EXPECT_FALSE(findSessionCookie(r).has_value()) << c.name;
    ASSERT_TRUE(server.process().waitForOutput(target)) << c.name << ": a passing request is request-logged";
  }
}

TEST_F(CsrfBehindProxy, SameOriginAndTrustedRequestsWithTheTokenPass) {
  runPasses(*server_,
            {
                {"same origin", "POST", {{"Origin", "https://example.test"}}},
                {"scheme in upper case", "POST", {{"Origin", "HTTPS://example.test"}}},
                {"origin with a path", "POST", {{"Origin", "https://example.test/app"}}},
                {"header name in lower case", "POST", {{"Origin", "https://example.test"}, {"x-csrf-token", "MASKED"}},
                 false},
                {"same-origin referer", "POST", {{"Referer", "https://example.test/page?x=1"}}},
                {"referer of another scheme", "POST", {{"Referer", "ftp://example.test/"}}},
                {"referer without a host", "POST", {{"Referer", "/relative/page"}}},
                {"trusted host and port", "POST", {{"Origin", "https://trusted.test:8443"}}},
                {"trusted host over http", "POST", {{"Origin", "http://trusted.test:8443"}}},
                {"trusted referer", "POST", {{"Referer", "https://trusted.test:8443/app"}}},
                {"another Host with a trusted origin", "POST",
                 {{"Host", "backend:8080"}, {"Origin", "https://trusted.test:8443"}}},
                {"PUT", "PUT", {{"Origin", "https://example.test"}}},
                {"PATCH", "PATCH", {{"Origin", "https://example.test"}}},
                {"DELETE", "DELETE", {{"Origin", "https://example.test"}}},
                {"url-encoded form field", "POST", {{"Origin", "https://example.test"}}, false,
                 "a=1&csrf_token=MASKED&b=2", "application/x-www-form-urlencoded"},
                {"url-encoded form field in a PUT", "PUT", {{"Origin", "https://example.test"}}, false,
                 "csrf_token=MASKED", "application/x-www-form-urlencoded; charset=utf-8"},
                {"empty header falls back to the form", "POST",
                 {{"Origin", "https://example.test"}, {"X-CSRF-Token", ""}}, false, "csrf_token=MASKED",
                 "application/x-www-form-urlencoded"},
            },
            "proxy");
}

// Multipart bodies carry the masked token raw (not URL-encoded), so they are
// built with the session's token directly.
TEST_F(CsrfBehindProxy, MultipartFormFieldCarriesTheToken) {
  auto session = firstVisit(*server_);
  for (const char* method : {"POST", "DELETE"}) {
    auto body = multipartBody({{"name", "value"}, {std::string(kCsrfFormField), session.masked}});
    auto r = server_->request(method, "/multipart",
                              {{"Cookie", session.cookieHeader()},
                               {"Origin", "https://example.test"},
                               {"Content-Type", multipartType()}},
                              body);
    expectPassed(r, method);
  }
  auto without = multipartBody({{"name", "value"}});
  auto r = server_->request(
      "POST", "/multipart",
      {{"Cookie", session.cookieHeader()}, {"Origin", "https://example.test"}, {"Content-Type", multipartType()}},
      without);
  expectRefusal(r, "CSRF token not found in request", "multipart without the field");
}

// A missing, altered or foreign session cookie only leads to a new token:
// the request in flight is refused, the next page load repairs the session.
TEST_F(CsrfBehindProxy, BadSessionCookieIsReplacedSilently) {
  auto good = firstVisit(*server_);
  std::string altered = good.session_value;
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string cookie;  // the whole Cookie header
  };
  const std::string name = good.session_name;
  const Case cases[] = {
      {"missing", "csrf_token=" + good.masked},
      {"altered", name + "=" + altered},
      {"truncated", name + "=" + good.session_value.substr(0, 100)},
      {"garbage", name + "=not-a-signed-value"},
      {"longer than 4096", name + "=" + good.session_value + std::string(4000, 'A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList base = {{"Cookie", c.cookie}, {"Origin", "https://example.test"}};
    HeaderList with_token = base;
    with_token.emplace_back("X-CSRF-Token", good.masked);
    auto refused = server_->request("POST", "/bad-session", with_token);
    expectRefusal(refused, "CSRF token invalid", c.name);
    auto fresh = findSessionCookie(refused);
    ASSERT_TRUE(fresh.has_value()) << "the refusal carries a new session cookie";
    EXPECT_EQ(fresh->name, name);
    EXPECT_TRUE(fresh->has("HttpOnly"));

    auto no_token = server_->request("POST", "/bad-session", base);
    expectRefusal(no_token, "CSRF token not found in request", c.name);

    // The next page load hands out a token that matches the new cookie.
    auto page = server_->get("/", {{"Cookie", name + "=" + fresh->value}});
    EXPECT_FALSE(findSessionCookie(page).has_value());
    auto token = findSetCookie(page, kCsrfTokenCookie);
    ASSERT_TRUE(token.has_value());
    auto ok = server_->request("POST", "/bad-session",
                               {{"Cookie", name + "=" + fresh->value},
                                {"Origin", "https://example.test"},
                                {"X-CSRF-Token", token->value}});
    expectPassed(ok, c.name);
  }
}

TEST_F(CsrfBehindProxy, OnlyTheFirstSessionCookieCounts) {
  auto good = firstVisit(*server_);
  const std::string valid = good.session_name + "=" + good.session_value;
  const std::string broken = good.session_name + "=broken";
  auto valid_first = server_->get("/", {{"Cookie", valid + "; " + broken}});
  EXPECT_FALSE(findSessionCookie(valid_first).has_value());
  auto broken_first = server_->get("/", {{"Cookie", broken + "; " + valid}});
  EXPECT_TRUE(findSessionCookie(broken_first).has_value());
}

TEST_F(CsrfBehindProxy, ExcludedPathsAreNotInspected) {
  for (const char* method : {"POST", "DELETE", "GET"}) {
    auto r = server_->request(method, "/hook", {{"Origin", "https://evil.test"}}, "payload");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_TRUE(setCookies(r).size() == 1 && findSetCookie(r, kApiTimeoutCookie).has_value())
        << method << ": only the web application's cookie";
    EXPECT_FALSE(r.header("Vary").has_value()) << method;
  }
  EXPECT_TRUE(server_->process().waitForOutput("Incoming request: DELETE example.test/hook"))
      << "excluded requests are still request-logged";
  // Exclusion is by exact path only.
  for (const char* target : {"/hook/", "/Hook", "/hook/x", "/hookx"}) {
    auto r = server_->request("POST", target, {{"Origin", "https://evil.test"}});
    expectRefusal(r, "origin invalid", target);
  }
}

TEST_F(CsrfPlaintext, CookiesAreNotSecure) {
  auto r = server_->get("/");
  auto session = findSessionCookie(r);
  auto token = findSetCookie(r, kCsrfTokenCookie);
  ASSERT_TRUE(session && token);
  EXPECT_FALSE(session->has("Secure")) << session->raw;
  EXPECT_FALSE(token->has("Secure")) << token->raw;
  EXPECT_TRUE(session->has("HttpOnly"));
  EXPECT_EQ(session->attr("SameSite"), "Strict");
  EXPECT_EQ(token->attr("SameSite"), "Strict");
}

TEST_F(CsrfPlaintext, RefusalsCarryTheirReasonAndNothingElse) {
  using T = RefusalCase;
  runRefusals(*server_,
              {
                  {"https origin", "POST", {{"Origin", "https://example.test"}}, T::kHeader, "", "origin invalid"},
                  {"other host", "POST", {{"Origin", "http://other.test"}}, T::kHeader, "", "origin invalid"},
                  {"unparsable origin", "POST", {{"Origin", "http://%zz"}}, T::kHeader, "", "origin invalid"},
                  {"no origin, no referer, no token", "POST", {}, T::kNone, "", "CSRF token not found in request"},
                  {"foreign referer, no token", "POST", {{"Referer", "http://evil.test/"}}, T::kNone, "",
                   "CSRF token not found in request"},
                  {"token of another session", "POST", {{"Origin", "http://example.test"}}, T::kForeign, "",
                   "CSRF token invalid"},
                  {"trusted entry with a scheme", "POST", {{"Origin", "http://withscheme.test"}}, T::kHeader, "",
                   "origin invalid"},
              },
              "plain");
}

TEST_F(CsrfPlaintext, HttpOriginOrTokenAlonePasses) {
  runPasses(*server_,
            {
                {"same origin over http", "POST", {{"Origin", "http://example.test"}}},
                {"no origin and no referer", "POST", {}},
                {"foreign http referer is not looked at", "POST", {{"Referer", "http://evil.test/"}}},
                {"trusted host", "POST", {{"Origin", "https://trusted.test:8443"}}},
                {"form field", "POST", {}, false, "csrf_token=MASKED", "application/x-www-form-urlencoded"},
            },
            "plain");
}

TEST_F(CsrfPlaintext, ExcludedPathsAreNotInspected) {
  auto r = server_->request("POST", "/hook", {{"Origin", "https://evil.test"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(findSetCookie(r, kCsrfTokenCookie).has_value());
  EXPECT_FALSE(findSessionCookie(r).has_value());
  EXPECT_FALSE(r.header("Vary").has_value());
}

TEST(CsrfOff, NoCookiesAndNoInspection) {
  StaticDir www;
  RunningServer server({"-app-static-path", www.path(), "-csrf=false"});
  ASSERT_TRUE(server.listening());
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto r = server.request(method, "/", {{"Origin", "https://evil.test"}});
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_FALSE(findSetCookie(r, kCsrfTokenCookie).has_value()) << method;
    EXPECT_FALSE(findSessionCookie(r).has_value()) << method;
    EXPECT_THAT(listValues(r, "Vary"), Not(Contains("Cookie"))) << method;
  }
  // In plaintext mode too (where the plaintext marker layer would sit).
  RunningServer plain({"-app-static-path", www.path(), "-csrf=false", "-no-tls"});
  ASSERT_TRUE(plain.listening());
  auto r = plain.request("POST", "/", {{"Origin", "https://evil.test"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(setCookies(r).size() == 1) << "only the web application's cookie";
}

// Lifetimes and scope of both cookies by configuration.
TEST(CsrfCookieSettings, MaxAgeExpiresPathAndDomain) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> session_max_age;  // absent: no Max-Age and no Expires
    std::optional<std::string> token_max_age;
    std::string path = "/";
    std::optional<std::string> domain = {};
  };
  const Case cases[] = {
      {{"-csrf-cookie-ttl", "600"}, "600", "600"},
      {{"-csrf-cookie-ttl", "0"}, std::nullopt, std::nullopt},
      {{"-csrf-cookie-ttl", "-5"}, "43200", "0"},
      {{"-cookie-path", "/app", "-cookie-domain", "example.test"}, "43200", "43200", "/app", "example.test"},
  };
  StaticDir www;
  for (const auto& c : cases) {
    std::string context = ::testing::PrintToString(c.args);
    SCOPED_TRACE(context);
    std::vector<std::string> args = {"-app-static-path", www.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunningServer server(args);
    ASSERT_TRUE(server.listening());
    auto r = server.get("/");
    auto session = findSessionCookie(r);
    auto token = findSetCookie(r, kCsrfTokenCookie);
    ASSERT_TRUE(session && token);
    auto date = parseHttpDate(r.header("Date").value_or(""));
    ASSERT_TRUE(date.has_value());

    EXPECT_EQ(session->attr("Max-Age"), c.session_max_age) << session->raw;
    if (c.session_max_age) {
      auto expires = parseHttpDate(session->attr("Expires").value_or(""));
      ASSERT_TRUE(expires.has_value()) << session->raw;
      EXPECT_NEAR(static_cast<double>(*expires - *date), std::stod(*c.session_max_age), 2.0);
    } else {
      EXPECT_FALSE(session->has("Expires")) << session->raw;
    }
    EXPECT_EQ(token->attr("Max-Age"), c.token_max_age) << token->raw;
    EXPECT_FALSE(token->has("Expires")) << token->raw;
    EXPECT_EQ(session->attr("Path"), c.path);
    EXPECT_EQ(token->attr("Path"), c.path);
    EXPECT_EQ(session->attr("Domain"), c.domain);
    EXPECT_EQ(token->attr("Domain"), c.domain);
  }
}

TEST(CsrfCookieSettings, SessionCookieOlderThanTheTtlIsReplaced) {
  StaticDir www;
  RunningServer server({"-app-static-path", www.path(), "-no-tls", "-csrf-cookie-ttl", "1"});
  ASSERT_TRUE(server.listening());
  auto session = firstVisit(server);
  // Let the signature age past one second (whole seconds are compared).
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  auto r = server.request("POST", "/", session.headers());
  expectRefusal(r, "CSRF token invalid", "expired session cookie");
  EXPECT_TRUE(findSessionCookie(r).has_value());
}

// The key that signs the session cookie: a configured one is shared by
// instances, a drawn one changes at every start.
TEST(CsrfKey, SessionCookieIsAcceptedOnlyUnderTheSameKey) {
  struct Case {
    const char* first_key;
    const char* second_key;
    bool accepted;
  };
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef", true},
      {"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210", false},
      {"short", "short", true},
      {"", "", false},  // drawn at start: a restart invalidates every token
  };
  StaticDir www;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first_key) + " then " + c.second_key);
    auto args = [&](const char* key) {
      std::vector<std::string> a = {"-app-static-path", www.path(), "-no-tls"};
      if (*key != '\0') {
        a.push_back("-csrf-secret");
        a.push_back(key);
      }
      return a;
    };
    CsrfSession session;
    {
      RunningServer first(args(c.first_key));
      ASSERT_TRUE(first.listening());
      session = firstVisit(first);
    }
    RunningServer second(args(c.second_key));
    ASSERT_TRUE(second.listening());
    auto r = second.request("POST", "/", session.headers());
    if (c.accepted) {
      expectPassed(r, "same key");
      EXPECT_FALSE(findSessionCookie(r).has_value());
    } else {
      expectRefusal(r, "CSRF token invalid", "other key");
      EXPECT_TRUE(findSessionCookie(r).has_value());
    }
  }
}

}  // namespace
}  // namespace zk::test
