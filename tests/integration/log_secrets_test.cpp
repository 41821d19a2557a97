// A whole browser session through the running binary, at log level debug with
// the request log on: login, identity provider, refresh, organisation switch,
// logout, refused CSRF posts and failing upstreams. Nothing the server writes
// on standard output or standard error may show a password, a token, a cookie
// value, the CSRF key or an identity provider's code and state.

#ifdef ZK_MOCK_API_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_security.hpp"
#include "mock_api.hpp"

namespace zk::test {
namespace {

using ::testing::HasSubstr;

const std::string kUser = "op-Wren7";
const std::string kPassword = "pw-Kq8Zt3Vx-Lm5Rj2";
const std::string kWrongPassword = "pw-Wrong9Hd4-Nc6Fs1";
const std::string kCsrfKey = "csrfKEY-7Qx9Lm2Pw5Rt8Vz3Nb6Hj4Kd";  // 32 characters
const std::string kForgedSession = "forgedSESSION-Yb4Tq7Xe2Gu9";
const std::string kOrigin = "http://example.test";

// The secrets a session handed around, each with a label for the failure
// message.
class SecretList {
 public:
  void add(std::string label, std::string value) {
    EXPECT_GE(value.size(), 8u) << label << " is too short to search for";
    if (value.size() >= 8) secrets_.emplace_back(std::move(label), std::move(value));
  }
  // A CSRF token in every text form it has: raw, and in both base64 alphabets.
  void addCsrfToken(const std::string& label, const std::string& raw) {
    add(label + " (raw)", raw);
    std::string text = encodeBase64(raw);
    add(label + " (base64)", text);
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    add(label + " (url base64)", text);
  }
  void expectNoneIn(const std::string& log) const {
    for (const auto& [label, value] : secrets_) {
      EXPECT_EQ(log.find(value), std::string::npos) << label << " \"" << value << "\" is in the log";
    }
  }
  std::size_t size() const { return secrets_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> secrets_;
};

std::string cookie(const RawResponse& r, std::string_view name) {
  auto c = findSetCookie(r, name);
  EXPECT_TRUE(c.has_value()) << "no " << name << " cookie, status " << r.status << ": " << r.body;
  return c ? c->value : std::string();
}

// The value of query parameter `name` in `url`.
std::string queryValue(const std::string& url, const std::string& name) {
  std::size_t at = url.find(name + "=", url.find('?'));
  if (at == std::string::npos) return {};
  at += name.size() + 1;
  return url.substr(at, url.find('&', at) - at);
}

class LogSecrets : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(api_.ready()); }

  std::unique_ptr<RunningServer> start(const std::string& api_url) {
    auto server = std::make_unique<RunningServer>(std::vector<std::string>{
        "-no-tls", "-app-static-path", www_.path(), "-api-hosts", api_url, "-app-log-level", "debug",
        "-app-request-log", "-csrf-secret", kCsrfKey, "-cors-allowed-origins", kOrigin, "-api-timeout", "1s"});
    EXPECT_TRUE(server->listening());
    return server;
  }

  // A state-changing call of the web application: CSRF cookies and header,
  // its origin, and the session's cookies.
  RawResponse post(RunningServer& server, const std::string& target, const std::string& session_cookies,
                   HeaderList extra = {}, const std::string& body = "") {
    HeaderList headers = csrf_.headers({{"Origin", kOrigin}});
    if (!session_cookies.empty()) headers[0].second += "; " + session_cookies;
    headers.insert(headers.end(), extra.begin(), extra.end());
    return server.request("POST", target, headers, body);
  }

  // Keeps the tokens of a token answer, and returns "zk-at=..; zk-rt=..".
  std::string keepTokens(const RawResponse& r, const std::string& flow) {
    std::string access = cookie(r, "zk-at");
    std::string refresh = cookie(r, "zk-rt");
    secrets_.add(flow + " access token", access);
    secrets_.add(flow + " refresh token", refresh);
    keepCsrfCookie(r, flow);
    return "zk-at=" + access + "; zk-rt=" + refresh;
  }
  void keepCsrfCookie(const RawResponse& r, const std::string& flow) {
    if (auto c = findSetCookie(r, kCsrfTokenCookie)) secrets_.add(flow + " csrf_token cookie", c->value);
  }

  // A one-time code from the mock identity provider for `login_url`; the
  // browser's callback target carrying it.
  std::string idpCallback(const std::string& login_url) {
    RawHttpClient idp(api_.address());
    auto r = idp.roundTrip(buildRequest("GET", login_url.substr(login_url.find("/mock-idp/")), {}));
    EXPECT_EQ(r.status, 302);
    std::string location = r.header("Location").value_or("");
    secrets_.add("identity provider code", queryValue(location, "code"));
    secrets_.add("identity provider state", queryValue(location, "state"));
    return location.substr(location.find("/api/"));
  }

  StaticDir www_;
  MockApi api_{{"--user", kUser, "--password", kPassword}};
  CsrfSession csrf_;
  SecretList secrets_;
};

TEST_F(LogSecrets, NoFlowWritesASecret) {
  auto server = start(api_.url());
  auto down = start("http://127.0.0.1:1");  // connection refused
  secrets_.add("CSRF key", kCsrfKey);
  secrets_.add("CSRF key (base64)", encodeBase64(kCsrfKey));
  secrets_.add("password", kPassword);
  secrets_.add("wrong password", kWrongPassword);
  const std::string basic = "Basic " + encodeBase64(kUser + ":" + kPassword);
  secrets_.add("Basic credentials", basic.substr(6));
  secrets_.add("Basic credentials (decoded)", kUser + ":" + kPassword);
  const std::string wrong_basic = "Basic " + encodeBase64(kUser + ":" + kWrongPassword);
  secrets_.add("wrong Basic credentials", wrong_basic.substr(6));

  // The first visit hands out the CSRF cookies.
  csrf_ = firstVisit(*server);
  secrets_.add("CSRF session cookie", csrf_.session_value);
  secrets_.add("csrf_token cookie", csrf_.masked);
  auto token = readSessionCookieValue(csrf_.session_value);
  ASSERT_TRUE(token.has_value());
  secrets_.addCsrfToken("CSRF token", token->token);

  // Login with a password, a wrong one, and one the API fails.
  auto login = post(*server, "/api/v1/auth/login", "", {{"Authorization", basic}});
  ASSERT_EQ(login.status, 200) << login.body;
  std::string session = keepTokens(login, "login");
  EXPECT_EQ(post(*server, "/api/v1/auth/login", "", {{"Authorization", wrong_basic}}).status, 401);
  EXPECT_EQ(post(*server, "/api/v1/auth/login?mock=status=503", "", {{"Authorization", basic}}).status, 503);
  EXPECT_EQ(server->get("/api/v1/auth/whoami", {{"Cookie", session}}).status, 200);

  // Organisation switch, both ways.
  auto switched = post(*server, "/api/v1/auth/select-org", session, {{"Content-Type", "application/json"}},
                       R"({"orgId":7})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  session = keepTokens(switched, "select-org");
  auto ncdn = post(*server, "/api/v1/ncdn/orgs/42", session);
  ASSERT_EQ(ncdn.status, 200) << ncdn.body;
  session = keepTokens(ncdn, "org login");

  // Refresh; again with the spent refresh token; and one the API fails.
  const std::string spent = session;
  auto refreshed = post(*server, "/api/v1/auth/refresh", session);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  session = keepTokens(refreshed, "refresh");
  EXPECT_EQ(post(*server, "/api/v1/auth/refresh", spent).status, 401);
  EXPECT_EQ(post(*server, "/api/v1/auth/refresh?mock=status=502", session).status, 502);

  auto passwordless = post(*server, "/api/v1/ncdn/auth/passwordlesslogin", "");
  ASSERT_EQ(passwordless.status, 200) << passwordless.body;
  keepTokens(passwordless, "passwordless login");

  // The identity provider: the login answer sends the browser there, and the
  // callback with its code opens a session. A code is spent once; the API
  // may also answer too late.
  auto to_idp = post(*server, "/api/v1/auth/login", "");
  ASSERT_EQ(to_idp.status, 200) << to_idp.body;
  const std::string login_url = nlohmann::json::parse(to_idp.body, nullptr, false).value("loginURL", "");
  ASSERT_NE(login_url.find("/mock-idp/"), std::string::npos) << to_idp.body;
  const std::string callback = idpCallback(login_url);
  auto idp = server->get(callback);
  ASSERT_EQ(idp.status, 302) << idp.body;
  keepTokens(idp, "identity provider");
  EXPECT_EQ(server->get(callback).status, 400);
  EXPECT_EQ(server->get(idpCallback(login_url) + "&mock=delay=3000").status, 500);

  // Refused CSRF posts: no token, another session's token, a foreign origin,
  // the token in a form, and a forged CSRF session cookie.
  const std::string other = firstVisit(*server).masked;
  secrets_.add("other csrf_token cookie", other);
  const std::string cookies = csrf_.cookieHeader() + "; " + session;
  const HeaderList refused[] = {
      {{"Cookie", cookies}, {"Origin", kOrigin}},
      {{"Cookie", cookies}, {"Origin", kOrigin}, {"X-CSRF-Token", other}},
      {{"Cookie", cookies}, {"Origin", "http://evil.test"}, {"X-CSRF-Token", csrf_.masked}},
      {{"Cookie", cookies}, {"Origin", "http://evil.test"}, {"Content-Type", "application/x-www-form-urlencoded"}},
      {{"Cookie", csrf_.session_name + "=" + kForgedSession + "; " + session},
       {"Origin", kOrigin},
       {"X-CSRF-Token", csrf_.masked}},
  };
  secrets_.add("forged CSRF session cookie", kForgedSession);
  for (const auto& headers : refused) {
    auto r = server->request("POST", "/api/v1/things", headers, "csrf_token=" + formEncode(other) + "&x=1");
    EXPECT_EQ(r.status, 403) << r.body;
  }

  // Every flow against an API that refuses connections.
  EXPECT_EQ(post(*down, "/api/v1/auth/login", "", {{"Authorization", basic}}).status, 500);
  EXPECT_EQ(post(*down, "/api/v1/auth/refresh", session).status, 500);
  EXPECT_EQ(down->get(idpCallback(login_url)).status, 500);
  EXPECT_EQ(down->get("/api/v1/auth/whoami", {{"Cookie", session}}).status, 500);
  EXPECT_EQ(post(*down, "/api/v1/auth/logout", session).status, 200);

  // Logout; its call to the API is logged after the answer.
  auto logout = post(*server, "/api/v1/auth/logout", session);
  EXPECT_EQ(logout.status, 200);
  keepCsrfCookie(logout, "logout");
  EXPECT_TRUE(server->process().waitForOutput("Logout response: "));
  EXPECT_TRUE(down->process().waitForOutput("ERROR: Cannot perform request for:  POST http://127.0.0.1:1/api/v1/auth/logout"));

  auto main_log = server->process().stop();
  auto down_log = down->process().stop();
  const std::string log = main_log.out + main_log.err + down_log.out + down_log.err;
  // The log is there to be searched: each flow wrote its lines.
  for (const char* line :
       {"INFO: Incoming request: POST example.test/api/v1/auth/login Headers: ", "DEBUG: Resp login: ",
        "DEBUG: Resp IDP Callback: ", "DEBUG: Resp refresh: ", "DEBUG: Error resp refresh: ",
        "DEBUG: Proxy adding bearer authentication for calls", "ERROR: Cannot perform request for: ",
        "DEBUG: Logout response: ", "[cors] "}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  EXPECT_GE(secrets_.size(), 30u);
  secrets_.expectNoneIn(log);
}

}  // namespace
}  // namespace zk::test

#endif  // ZK_MOCK_API_BINARY
