/*
 * Checks the mock API in two ways. Most tests go through MockApiTest::call(), which builds a
 * request by hand, runs the handler in this process and returns what a fake writer recorded, with
 * no socket involved. Tokens and codes from one call are fed into the next, so the order of calls
 * inside a test matters. The last two tests start the real binary instead, one to fetch from it
 * with the upstream client over HTTP, the other to check how it refuses bad arguments.
 */
#include "mock_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <regex>

#include "http/upstream/upstream_client.hpp"
#include "support/fake_http.hpp"
#include "support/process.hpp"

namespace mockapi {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using Json = nlohmann::json;

// json() parses anew on each call and throws when the body is not JSON, which fails the test; an
// empty or gzip body has to be read through body.
struct Reply {
  int status = 0;
  zk::http::Headers headers;
  std::string body;
  Json json() const { return Json::parse(body); }
};

// GoogleTest builds a fresh fixture for each test, so api_ starts without sessions and no token
// carries over from another test.
class MockApiTest : public ::testing::Test {
 protected:
  Reply call(const std::string& method, const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
             const std::string& body = "") {
    zk::http::Request r;
    r.method = method;
    r.target = target;
    // Splits at the first '?'; without one, find() gives npos and substr() takes the whole target.
    // path is a copy of raw_path, with no percent-decoding, so targets here need plain paths.
    auto q = target.find('?');
    r.raw_path = target.substr(0, q);
    r.path = r.raw_path;
    if (q != std::string::npos) {
      r.raw_query = target.substr(q + 1);
      r.has_query = true;
    }
    r.host = "api.test:8081";
    r.remote_address = "127.0.0.1:50000";
    for (const auto& [n, v] : headers) r.headers.add(n, v);
    // r.body is a plain pointer to reader, so reader has to live until the handler has finished.
    zk::test::StringBody reader(body);
    r.body = &reader;
    zk::test::FakeResponseWriter w;
    zk::test::runHandler(api_.handler(), w, r);
    return Reply{w.status(), w.sent_headers, w.body};
  }
  Reply login(const std::string& basic = "YWRtaW46YWRtaW4=") {  // admin:admin
    return call("POST", "/api/v1/auth/login", {{"Authorization", "Basic " + basic}});
  }
  std::vector<std::pair<std::string, std::string>> bearer(const std::string& token) {
    return {{"Authorization", "bearer " + token}};
  }

  MockApi api_{MockApiOptions{}};
};

// ASSERT_EQ returns from this helper, not from the test that called it, so a failed status check
// still lets the calling test go on.
void expectTokens(const Reply& reply) {
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json j = reply.json();
  EXPECT_THAT(j["accessToken"].get<std::string>(), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(j["refreshToken"].get<std::string>(), MatchesRegex("[0-9a-f]{32}"));
  // Expiry times are compared with Unix time. The default lifetimes, 15 minutes and 24 hours, put
  // the refresh expiry after the access expiry.
  EXPECT_GT(j["accessExpire"].get<std::int64_t>(), unixNow());
  EXPECT_GT(j["refreshExpire"].get<std::int64_t>(), j["accessExpire"].get<std::int64_t>());
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
}

TEST_F(MockApiTest, LoginChecksBasicCredentials) {
  expectTokens(login());
  // The empty string and "%%%" fail on length, as base64Decode() needs a non-zero multiple of four
  // characters. All three values still carry the Basic scheme, so the answer is 401 and not the
  // login URL.
  for (const std::string& basic : {std::string("YWRtaW46d3Jvbmc="), std::string("%%%"), std::string("")}) {
    SCOPED_TRACE(basic);
    Reply reply = login(basic);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.json()["error"], "Invalid username or password");
  }
  EXPECT_EQ(call("GET", "/api/v1/auth/login").status, 405);
}

TEST_F(MockApiTest, LoginWithoutCredentialsAnswersTheIdentityProviderUrlWithTheCallback) {
  Reply reply = call("POST", "/api/v1/auth/login?callback=https%3A%2F%2Fui.test%2Fapi%2Fv1%2Forgs%2F_ID_%2Fcallback");
  ASSERT_EQ(reply.status, 200);
  Json j = reply.json();
  // The URL is the single member, so no tokens came along. The state is random, so the check below
  // stops at "&state=".
  EXPECT_EQ(j.size(), 1u);
  EXPECT_THAT(j["loginURL"].get<std::string>(),
              StartsWith("http://api.test:8081/mock-idp/authorize?callback=https%3A%2F%2Fui.test%2Fapi%2Fv1%2Forgs%2F_ID_"
                         "%2Fcallback&state="));
}

TEST_F(MockApiTest, SessionLifecycle) {
  Json first = login().json();
  const std::string access = first["accessToken"];
  Reply who = call("GET", "/api/v1/auth/whoami", bearer(access));
  ASSERT_EQ(who.status, 200);
  EXPECT_EQ(who.json()["user"], "admin");

  // Refresh rotates both tokens.
  Reply renewed = call("POST", "/api/v1/auth/refresh", {{"Authorization", "refresh " + first["refreshToken"].get<std::string>()}});
  expectTokens(renewed);
  const std::string access2 = renewed.json()["accessToken"];
  EXPECT_NE(access2, access);
  EXPECT_EQ(call("GET", "/api/v1/auth/whoami", bearer(access)).status, 401);
  EXPECT_EQ(call("POST", "/api/v1/auth/refresh", {{"Authorization", "refresh " + first["refreshToken"].get<std::string>()}}).status,
            401);

  // Organisation switches need the bearer token and give new tokens.
  Reply switched = call("POST", "/api/v1/ncdn/orgs/42", bearer(access2));
  expectTokens(switched);
  const std::string access3 = switched.json()["accessToken"];
  EXPECT_EQ(call("GET", "/api/v1/auth/whoami", bearer(access3)).json()["org"], "42");
  Reply selected = call("POST", "/api/v1/auth/select-org", bearer(access3), R"({"orgId":7})");
  expectTokens(selected);
  const std::string access4 = selected.json()["accessToken"];
  // The number 7 in the body comes back as the string "7", since the server turns the organisation
  // into text.
  EXPECT_EQ(call("GET", "/api/v1/auth/whoami", bearer(access4)).json()["org"], "7");
  EXPECT_EQ(call("POST", "/api/v1/auth/select-org", bearer("unknown")).status, 401);
  // The token is good, but "42/users" is not all digits, so the path matches no endpoint.
  EXPECT_EQ(call("POST", "/api/v1/ncdn/orgs/42/users", bearer(access4)).status, 404);

  // Logout ends the session.
  EXPECT_EQ(call("POST", "/api/v1/auth/logout", bearer(access4)).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/auth/whoami", bearer(access4)).status, 401);
}

TEST_F(MockApiTest, DataEndpointsNeedAValidBearerToken) {
  const std::string token = login().json()["accessToken"];
  struct Case {
    std::string method;
    std::string target;
  };
  for (const Case& c : {Case{"GET", "/api/v1/things"}, Case{"POST", "/api/v1/things"}, Case{"GET", "/api/v1/auth/whoami"}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    // No header, an empty token, an unknown one, and a valid token under the wrong scheme must
    // give the same answer.
    for (const auto& headers : {std::vector<std::pair<std::string, std::string>>{}, bearer(""), bearer("nope"),
                                std::vector<std::pair<std::string, std::string>>{{"Authorization", "Basic " + token}}}) {
      Reply reply = call(c.method, c.target, headers);
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(reply.body, "{\"error\":\"Authentication required\"}\n");
    }
    EXPECT_EQ(call(c.method, c.target, bearer(token), "{}").status, 200);
  }

  Reply things = call("GET", "/api/v1/things", bearer(token));
  EXPECT_EQ(things.headers.get("X-Query-Count"), "3");
  EXPECT_EQ(things.json().size(), 3u);
  EXPECT_EQ(call("POST", "/api/v1/things", {{"Authorization", "Bearer " + token}}, R"({"name":"Delta"})").body,
            R"({"name":"Delta"})");
}

TEST_F(MockApiTest, SampleIsAJsonListOfAboutTheAskedSize) {
  for (std::size_t size : {0u, 2u, 100u, 4096u}) {
    SCOPED_TRACE(size);
    Reply reply = call("GET", "/api/v1/sample/" + std::to_string(size));
    ASSERT_EQ(reply.status, 200);
    // The smallest list, "[]", has 2 bytes, so sizes 0 and 2 both give 2. The upper bound leaves
    // room for the one thing that may cross the limit, about 100 bytes with its comma.
    EXPECT_GE(reply.body.size(), std::max<std::size_t>(size, 2));
    EXPECT_LT(reply.body.size(), size + 120);
    Json list = reply.json();
    ASSERT_TRUE(list.is_array());
    if (size >= 4096) {
      EXPECT_GE(list.size(), 1u);
      EXPECT_NE(list.front()["name"], list.back()["name"]);
    }
  }
  EXPECT_EQ(call("POST", "/api/v1/sample/10").status, 405);
  // Nine digits are one too many; "x" is no number at all, so no endpoint matches.
  EXPECT_EQ(call("GET", "/api/v1/sample/123456789").status, 400);
  EXPECT_EQ(call("GET", "/api/v1/sample/x").status, 404);
}

TEST_F(MockApiTest, EchoShowsEverythingReceived) {
  // Echo accepts PATCH like other methods and needs no login. Sending the same header name twice
  // checks that the values are neither merged nor lost.
  Reply reply = call("PATCH", "/api/v1/echo/a/b?x=1", {{"X-Forwarded-For", "10.0.0.1"}, {"X-Forwarded-For", "10.0.0.2"}},
                     "payload");
  ASSERT_EQ(reply.status, 200);
  Json j = reply.json();
  EXPECT_EQ(j["method"], "PATCH");
  EXPECT_EQ(j["target"], "/api/v1/echo/a/b?x=1");
  EXPECT_EQ(j["query"], "x=1");
  EXPECT_EQ(j["body"], "payload");
  EXPECT_EQ(j["headers"], Json::parse(R"([["X-Forwarded-For","10.0.0.1"],["X-Forwarded-For","10.0.0.2"]])"));
}

TEST_F(MockApiTest, IdentityProviderCallbackAcceptsIssuedAndWellKnownCodes) {
  expectTokens(call("GET", "/api/v1/orgs/_ID_/callback?code=good&state=s"));
  for (std::string query : {"code=bad&state=s", "code=good", "state=s", ""}) {
    SCOPED_TRACE(query);
    Reply reply = call("GET", "/api/v1/orgs/_ID_/callback?" + query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json()["error"], "Invalid code or state");
  }

  // The pretend identity provider sends the browser back with a one-time code.
  Reply idp = call("GET", "/mock-idp/authorize?callback=https%3A%2F%2Fui.test%2Fapi%2Fv1%2Forgs%2F_ID_%2Fcallback&state=xyz");
  ASSERT_EQ(idp.status, 302);
  std::string location(*idp.headers.get("Location"));
  std::smatch m;
  // The group captures path and query without scheme and host, which is the form call() takes. m
  // points into location, so location must stay unchanged while m is used.
  ASSERT_TRUE(std::regex_match(location, m, std::regex(R"(https://ui\.test(/api/v1/orgs/_ID_/callback\?code=[0-9a-f]{32}&state=xyz))")))
      << location;
  expectTokens(call("GET", m[1]));
  EXPECT_EQ(call("GET", m[1]).status, 400);  // used up
  EXPECT_EQ(call("GET", "/mock-idp/authorize?callback=javascript:alert(1)&state=x").status, 400);
}

TEST_F(MockApiTest, PasswordlessLoginAnswersTokensOrAnEmptyBody) {
  expectTokens(call("POST", "/api/v1/ncdn/auth/passwordlesslogin"));
  Reply empty = call("POST", "/api/v1/ncdn/auth/passwordlesslogin", {{"X-Mock-Behaviour", "empty"}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

TEST_F(MockApiTest, BehavioursFromHeaderAndQuery) {
  const std::string token = login().json()["accessToken"];
  struct Case {
    std::string header;  // X-Mock-Behaviour, or empty
    std::string query;   // mock=..., or empty
    std::function<void(const Reply&)> check;
  };
  const std::vector<Case> cases = {
      {"status=503", "", [](const Reply& r) {
         EXPECT_EQ(r.status, 503);
         EXPECT_EQ(r.body, "{\"error\":\"mock failure 503\"}\n");
       }},
      {"", "large=1024", [](const Reply& r) {
         // The size includes the JSON around the filler: 11 bytes of wrapping and 1013 of "x".
         EXPECT_EQ(r.body.size(), 1024u);
         EXPECT_NO_THROW(r.json());
       }},
      {"large=5", "", [](const Reply& r) { EXPECT_EQ(r.body, "\"xxx\""); }},
      {"gzip", "", [](const Reply& r) {
         EXPECT_EQ(r.headers.get("Content-Encoding"), "gzip");
         ASSERT_GE(r.body.size(), 2u);
         EXPECT_EQ(r.body.substr(0, 2), "\x1f\x8b");
       }},
      {"cookie", "", [](const Reply& r) { EXPECT_THAT(std::string(*r.headers.get("Set-Cookie")), StartsWith("mock-api-session=")); }},
      {"", "redirect=2", [](const Reply& r) {
         EXPECT_EQ(r.status, 302);
         // The other query values stay in front, and the "=" inside the value is encoded as %3D.
         EXPECT_EQ(r.headers.get("Location"), "/api/v1/things?page=2&mock=redirect%3D1");
       }},
      {"redirect=1", "", [](const Reply& r) {
         EXPECT_EQ(r.status, 302);
         // At the last redirect no setting is left, so mock is sent empty, and apply() takes an
         // empty list as no change.
         EXPECT_EQ(r.headers.get("Location"), "/api/v1/things?page=2&mock=");
       }},
      {"delay=20", "", [](const Reply& r) { EXPECT_EQ(r.status, 200); }},
      {"status=503", "status=200", [](const Reply& r) { EXPECT_EQ(r.status, 200); }},  // the query wins
      {"delay=soon", "", [](const Reply& r) {
         EXPECT_EQ(r.status, 400);
         EXPECT_THAT(r.body, HasSubstr("delay=soon"));
       }},
      {"", "teleport", [](const Reply& r) { EXPECT_EQ(r.status, 400); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " / " + c.query);
    // A new copy for each case, so a behaviour header does not leak into the next one. An empty
    // header or query is left out rather than sent empty.
    auto headers = bearer(token);
    if (!c.header.empty()) headers.emplace_back("X-Mock-Behaviour", c.header);
    std::string target = "/api/v1/things?page=2";
    if (!c.query.empty()) target += "&mock=" + c.query;
    c.check(call("GET", target, headers));
  }
}

TEST(MockApiProgram, ServesOverHttpAndWorksWithTheUpstreamClient) {
  zk::test::ProcessOptions options;
  // Port 0 lets the system pick a free port, so the test does not depend on a fixed one; the real
  // port is read from the first line of output.
  options.args = {"--listen", "127.0.0.1:0", "--user", "alice", "--password", "s3cret", "--behaviour", "gzip"};
  options.env = zk::test::cleanEnvironment();
  zk::test::RunningProcess mock(ZK_MOCK_API_BINARY, options);
  ASSERT_TRUE(mock.waitForOutput("\n")) << mock.errors();
  std::smatch m;
  std::string out = mock.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("^listening on (127\\.0\\.0\\.1:[0-9]+)\n"))) << out;
  const std::string base = "http://" + m[1].str();

  boost::asio::io_context io;
  std::vector<zk::Result<zk::http::UpstreamResponse>> results;
  // The lambda captures by reference, so results and base must outlive io.run(), which returns
  // once both requests are done.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        zk::http::UpstreamRequest login;
        login.method = "POST";
        login.url = base + "/api/v1/auth/login";
        login.headers.add("Authorization", "Basic YWxpY2U6czNjcmV0");  // alice:s3cret
        login.timeout = std::chrono::seconds(20);
        results.push_back(co_await zk::http::fetchUpstream(login));
        zk::http::UpstreamRequest redirected;
        redirected.method = "GET";
        // Merged with the gzip default, the targets given by the three 302 answers carry
        // "gzip,redirect=2", "gzip,redirect=1" and then "gzip", before percent-encoding.
        redirected.url = base + "/api/v1/echo/x?mock=redirect=3";
        redirected.timeout = std::chrono::seconds(20);
        results.push_back(co_await zk::http::fetchUpstream(redirected));
      },
      [](std::exception_ptr e) {
        // Rethrown out of io.run(), so an exception in the coroutine fails the test instead of
        // being dropped.
        if (e) std::rethrow_exception(e);
      });
  io.run();

  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0].ok()) << results[0].error().message();
  EXPECT_EQ(results[0]->status, 200);
  EXPECT_EQ(Json::parse(results[0]->body)["accessToken"].get<std::string>().size(), 32u);  // gzip decoded
  ASSERT_TRUE(results[1].ok()) << results[1].error().message();
  EXPECT_EQ(results[1]->status, 200);
  // The redirects carry the behaviour that is left: here the --behaviour default.
  EXPECT_EQ(Json::parse(results[1]->body)["target"], "/api/v1/echo/x?mock=gzip");
}

TEST(MockApiProgram, RejectsBadArguments) {
  zk::test::ProcessOptions options;
  options.env = zk::test::cleanEnvironment();
  // An unknown option, a missing value, an unknown behaviour and a bad duration; each goes through
  // usageError(), hence status 2 and the "mock-api: " prefix.
  for (const auto& args : {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--listen"},
                           std::vector<std::string>{"--behaviour", "nonsense"},
                           std::vector<std::string>{"--access-ttl", "soon"}}) {
    options.args = args;
    auto result = zk::test::run(ZK_MOCK_API_BINARY, options);
    EXPECT_EQ(result.status, 2) << args[0];
    EXPECT_THAT(result.err, StartsWith("mock-api: "));
  }
}

}  // namespace
}  // namespace mockapi
