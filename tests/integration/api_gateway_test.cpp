// The API gateway through the running binary, against the mock API.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "mock_api.hpp"
#include "running_server.hpp"

namespace zk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

const std::string kBasicAdmin = "Basic YWRtaW46YWRtaW4=";  // admin:admin

std::string httpDate(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out(1 << 22, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// The gateway in plaintext mode without CSRF, in front of one mock API.
class Gateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mock_ = new MockApi();
    www_ = new StaticDir();
    server_ = new RunningServer({"-no-tls", "-csrf=false", "-api-hosts", mock_->url(), "-app-static-path",
                                 www_->path(), "-browser-security-exclusions", "/api/v1/echo/public",
                                 "-app-log-level", "debug"});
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

  // Logs in with admin:admin and returns the access and refresh tokens the
  // server put into cookies.
  std::pair<std::string, std::string> login() {
    auto r = server_->request("POST", "/api/v1/auth/login", {{"Authorization", kBasicAdmin}});
    EXPECT_EQ(r.status, 200);
    std::string at, rt;
    for (const auto& c : r.headerValues("Set-Cookie")) {
      if (c.rfind("zk-at=", 0) == 0) at = c.substr(6, c.find(';') - 6);
      if (c.rfind("zk-rt=", 0) == 0) rt = c.substr(6, c.find(';') - 6);
    }
    return {at, rt};
  }

  // What the echo endpoint says it received.
  json echo(std::string_view method, std::string_view target, HeaderList headers, std::string_view body = {}) {
    auto r = server_->request(method, target, std::move(headers), body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }

  static std::vector<std::string> headerNames(const json& echoed) {
    std::vector<std::string> names;
    for (const auto& h : echoed["headers"]) names.push_back(h[0].get<std::string>());
    return names;
  }
  static std::string headerValue(const json& echoed, std::string_view name) {
    for (const auto& h : echoed["headers"]) {
      std::string n = h[0].get<std::string>();
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return h[1].get<std::string>();
      }
    }
    return "<absent>";
  }

  static MockApi* mock_;
  static StaticDir* www_;
  static RunningServer* server_;
};
MockApi* Gateway::mock_ = nullptr;
StaticDir* Gateway::www_ = nullptr;
RunningServer* Gateway::server_ = nullptr;

TEST_F(Gateway, CallsWithoutASessionAreRefused) {
  auto before = mock_->requests();
  for (const char* target : {"/api/v1/echo/private", "/api/v1/echo/public/more", "/api/v1/auth/loginx"}) {
    auto r = server_->get(target);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, "{\"error\":\"Authentication required\"}\n");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  // An access cookie with an empty value is no session.
  EXPECT_EQ(server_->get("/api/v1/echo/x", {{"Cookie", "zk-at="}}).status, 401);
  EXPECT_EQ(mock_->requests(), before);
  EXPECT_THAT(server_->process().output(), HasSubstr("INFO: API Call without authentication GET /api/v1/echo/private"));
}

TEST_F(Gateway, SessionFreeEndpointsAreForwarded) {
  // whoami without a session reaches the API with "bearer " alone (and is refused there).
  auto whoami = server_->get("/api/v1/auth/whoami");
  EXPECT_EQ(whoami.status, 401);
  EXPECT_THAT(mock_->requests(), HasSubstr("GET /api/v1/auth/whoami 401"));
  // An excluded path needs no session; an exact match only.
  auto excluded = echo("GET", "/api/v1/echo/public", {{"Authorization", "bearer from-browser"}});
  EXPECT_EQ(headerValue(excluded, "Authorization"), "<absent>");
}

TEST_F(Gateway, ForwardsOnlyWhatTheApiNeeds) {
  auto [at, rt] = login();
  ASSERT_FALSE(at.empty());
  auto echoed = echo("POST", "/api/v1/echo/private?b=2&a=1",
                     {{"Cookie", "zk-at=" + at + "; zk-rt=" + rt + "; other=1"},
                      {"Content-Type", "application/json"},
                      {"Origin", "http://example.test"},
                      {"User-Agent", "browser/1.0"},
                      {"X-Custom", "y"}},
                     R"({"name":"thing"})");
  EXPECT_EQ(echoed["target"], "/api/v1/echo/private?b=2&a=1");
  EXPECT_EQ(echoed["body"], R"({"name":"thing"})");
  EXPECT_EQ(headerValue(echoed, "X-Requested-With"), "Zentrik-Controller-UI-Server");
  EXPECT_THAT(headerValue(echoed, "X-Forwarded-For"), ::testing::StartsWith("127.0.0.1:"));
  EXPECT_EQ(headerValue(echoed, "Authorization"), "bearer " + at);
  for (const char* absent : {"Cookie", "Content-Type", "Origin", "X-Custom", "Expect"}) {
    EXPECT_EQ(headerValue(echoed, absent), "<absent>") << absent;
  }
  EXPECT_NE(headerValue(echoed, "User-Agent"), "browser/1.0");
  // A client address given by a proxy in front is passed on.
  auto forwarded = echo("GET", "/api/v1/echo/public", {{"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_EQ(headerValue(forwarded, "X-Forwarded-For"), "203.0.113.7");
}

TEST_F(Gateway, LoginSetsTheSessionCookiesAndRelaysNoToken) {
  auto r = server_->request("POST", "/api/v1/auth/login", {{"Authorization", kBasicAdmin}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto body = json::parse(r.body);
  EXPECT_FALSE(body.contains("accessToken"));
  EXPECT_FALSE(body.contains("refreshToken"));
  std::int64_t access_expire = body["accessExpire"];
  std::int64_t refresh_expire = body["refreshExpire"];
  EXPECT_EQ(r.body, "{\"accessExpire\":" + std::to_string(access_expire) + ",\"refreshExpire\":" +
                        std::to_string(refresh_expire) + "}");
  auto cookies = r.headerValues("Set-Cookie");
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0], "zk-logged-in=" + std::to_string(refresh_expire) + "; Path=/; Expires=" +
                            httpDate(refresh_expire) + "; SameSite=Strict");
  EXPECT_THAT(cookies[1], ::testing::MatchesRegex("zk-at=[0-9a-f]+; Path=/; Expires=" + httpDate(access_expire) +
                                                  "; HttpOnly; SameSite=Strict"));
  EXPECT_THAT(cookies[2], ::testing::MatchesRegex("zk-rt=[0-9a-f]+; Path=/; Expires=" + httpDate(refresh_expire) +
                                                  "; HttpOnly; SameSite=Strict"));
  // Basic credentials reach the API unchanged, and no callback is added.
  EXPECT_THAT(mock_->requests(), HasSubstr("POST /api/v1/auth/login 200"));
  // The debug lines never show the tokens.
  std::string at = cookies[1].substr(6, cookies[1].find(';') - 6);
  EXPECT_THAT(server_->process().output(), HasSubstr("Resp login: "));
  EXPECT_THAT(server_->process().output(), Not(HasSubstr(at)));
}

TEST_F(Gateway, LoginWithoutCredentialsAsksForTheCallback) {
  auto r = server_->request("POST", "/api/v1/auth/login?z=1&a=2", {{"Host", "ui.example.test"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("loginURL"));
  EXPECT_TRUE(r.headerValues("Set-Cookie").empty());
  EXPECT_THAT(mock_->requests(),
              HasSubstr("POST /api/v1/auth/login?a=2&callback=http%3A%2F%2Fui.example.test%2Fapi%2Fv1%2Forgs%2F_ID_"
                        "%2Fcallback&z=1 200"));
}

TEST_F(Gateway, RefreshUsesTheRefreshCookieAndClearsCookiesOnFailure) {
  auto [at, rt] = login();
  auto ok = server_->request("POST", "/api/v1/auth/refresh", {{"Cookie", "zk-rt=" + rt}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headerValues("Set-Cookie").size(), 3u);

  auto failed = server_->request("POST", "/api/v1/auth/refresh", {{"Cookie", "zk-rt=stale"}});
  EXPECT_EQ(failed.status, 401);
  EXPECT_EQ(failed.header("Content-Type"), "application/json");
  EXPECT_THAT(failed.headerValues("Set-Cookie"),
              ElementsAre("zk-logged-in=0; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; SameSite=Strict",
                          "zk-at=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; SameSite=Strict",
                          "zk-rt=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; SameSite=Strict"));
}

TEST_F(Gateway, OrganisationSwitchAndIdpCallback) {
  auto [at, rt] = login();
  auto org = server_->request("POST", "/api/v1/ncdn/orgs/12", {{"Cookie", "zk-at=" + at}});
  EXPECT_EQ(org.status, 200);
  EXPECT_EQ(org.headerValues("Set-Cookie").size(), 3u);

  auto cb = server_->get("/api/v1/orgs/_ID_/callback?code=good&state=s", {{"Host", "ui.example.test"}});
  EXPECT_EQ(cb.status, 302);
  EXPECT_EQ(cb.header("Location"), "http://ui.example.test/login/idp");
  EXPECT_EQ(cb.body, "");
  EXPECT_EQ(cb.headerValues("Set-Cookie").size(), 3u);

  auto bad = server_->get("/api/v1/orgs/_ID_/callback?code=bad&state=s");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("Content-Type"), "application/json");
  EXPECT_TRUE(bad.headerValues("Set-Cookie").empty());
}

TEST_F(Gateway, RelaysStatusQueryCountAndNoApiCookies) {
  auto [at, rt] = login();
  auto things = server_->get("/api/v1/things", {{"Cookie", "zk-at=" + at}});
  EXPECT_EQ(things.status, 200);
  EXPECT_EQ(things.header("X-Query-Count"), "3");
  auto failing = server_->get("/api/v1/echo/x?mock=status=401,cookie", {{"Cookie", "zk-at=" + at}});
  EXPECT_EQ(failing.status, 401);
  EXPECT_EQ(failing.header("Content-Type"), "application/json");
  EXPECT_THAT(failing.body, HasSubstr("mock failure 401"));
  EXPECT_TRUE(failing.headerValues("Set-Cookie").empty());
  // A gzip-encoded API answer is decoded before it is relayed.
  auto gz = server_->get("/api/v1/echo/x?mock=gzip", {{"Cookie", "zk-at=" + at}});
  EXPECT_EQ(gz.status, 200);
  EXPECT_NO_THROW((void)json::parse(gz.body));
}

TEST_F(Gateway, CompressesLargeAnswersForGzipClients) {
  auto [at, rt] = login();
  struct Case { const char* size; const char* accept; bool compressed; };
  const Case cases[] = {
      {"1023", "gzip, deflate, br", false},
      {"1024", "gzip, deflate, br", true},
      {"1024", "br", false},
      {"5000", "x-gzip", true},  // a plain substring test
  };
  for (const auto& c : cases) {
    auto r = server_->get(std::string("/api/v1/echo/x?mock=large=") + c.size,
                          {{"Cookie", "zk-at=" + at}, {"Accept-Encoding", c.accept}});
    EXPECT_EQ(r.status, 200);
    if (c.compressed) {
      EXPECT_EQ(r.header("Content-Encoding"), "gzip") << c.size << c.accept;
      EXPECT_THAT(r.headerValues("Vary"), ::testing::Contains("Accept-Encoding"));
      EXPECT_EQ(gunzip(r.body).size(), std::stoul(c.size));
    } else {
      EXPECT_FALSE(r.header("Content-Encoding").has_value()) << c.size << c.accept;
      EXPECT_EQ(r.body.size(), std::stoul(c.size));
    }
  }
}

TEST_F(Gateway, PasswordlessLoginWithEmptyBodyIsRelayed) {
  auto r = server_->request("POST", "/api/v1/ncdn/auth/passwordlesslogin?mock=empty");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(r.headerValues("Set-Cookie").empty());
}

TEST(GatewayFailures, UnreachableOrSlowApi) {
  StaticDir www;
  // Nothing listens on port 1.
  RunningServer down({"-no-tls", "-csrf=false", "-api-hosts", "http://127.0.0.1:1", "-app-static-path", www.path()});
  auto r = down.get("/api/v1/things", {{"Cookie", "zk-at=t"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Internal server error\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto logout = down.request("POST", "/api/v1/auth/logout", {{"Cookie", "zk-at=t"}});
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, "");
  EXPECT_EQ(logout.header("Content-Type"), "application/json");
  EXPECT_EQ(logout.headerValues("Set-Cookie").size(), 3u);
  ASSERT_TRUE(down.process().waitForOutput("ERROR: Cannot perform request for:  POST http://127.0.0.1:1/api/v1/auth/logout"));

  MockApi mock;
  RunningServer slow({"-no-tls", "-csrf=false", "-api-hosts", mock.url(), "-app-static-path", www.path(),
                      "-api-timeout", "500ms"});
  auto timed_out = slow.get("/api/v1/echo/x?mock=delay=5000", {{"Cookie", "zk-at=t"}});
  EXPECT_EQ(timed_out.status, 500);
  EXPECT_EQ(timed_out.body, "{\"error\":\"Internal server error\"}\n");
}

TEST(GatewayLoad, HangingApiCallsDoNotHoldUpOthers) {
  MockApi mock;
  StaticDir www;
  RunningServer server({"-no-tls", "-csrf=false", "-api-hosts", mock.url(), "-app-static-path", www.path()});
  ASSERT_TRUE(server.listening());
  constexpr int kHanging = 500;
  std::atomic<int> answered{0};
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (int i = 0; i < kHanging; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(server.address(), std::chrono::seconds(60)));
    clients.back()->send(buildRequest("GET", "/api/v1/echo/x?mock=delay=8000", {{"Cookie", "zk-at=t"}}));
  }
  // While they hang, a static file and another API call are answered.
  auto page = server.get("/");
  EXPECT_EQ(page.status, 200);
  auto quick = server.get("/api/v1/echo/y", {{"Cookie", "zk-at=t"}});
  EXPECT_EQ(quick.status, 200);
  // None of the slow calls had been answered by then.
  for (auto& c : clients) {
    auto r = c->readResponse();
    if (r.status == 200) answered++;
  }
  EXPECT_EQ(answered.load(), kHanging);
  EXPECT_THAT(mock.requests(), HasSubstr("GET /api/v1/echo/y 200"));
  std::string log = mock.requests();
  auto quick_at = log.find("/api/v1/echo/y");
  auto first_slow_answer = log.find("/api/v1/echo/x?mock=delay=8000 200");
  EXPECT_LT(quick_at, first_slow_answer);
}

}  // namespace
}  // namespace zk::test
