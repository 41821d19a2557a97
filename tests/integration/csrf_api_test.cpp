// CSRF protection in front of a real API upstream (the mock API): what a
// browser's login and form posts look like on the way through, and that a
// refused request never reaches the API.

#ifdef ZK_MOCK_API_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_security.hpp"
#include "mock_api.hpp"

namespace zk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CsrfWithApi : public ::testing::TestWithParam<const char*> {
 protected:
  // Behind a proxy the browser's origin is https://example.test, in
  // plaintext mode http://example.test.
  bool plaintext() const { return std::string(GetParam()) == "-no-tls"; }
  std::string origin() const { return plaintext() ? "http://example.test" : "https://example.test"; }

  void SetUp() override {
    ASSERT_TRUE(api_.ready());
    std::vector<std::string> args = {"-app-static-path", www_.path(), "-api-hosts", api_.url()};
    if (plaintext()) args.push_back("-no-tls");
    server_ = std::make_unique<RunningServer>(args);
    ASSERT_TRUE(server_->listening());
  }

  void TearDown() override {
    if (server_) expectNoSanitizerReport(server_->process());
    expectNoSanitizerReport(api_.process(), "mock-api");
  }

  // The echo of the request the API received.
  static nlohmann::json echo(const RawResponse& r) {
    auto json = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_TRUE(json.is_object()) << r.status << " " << r.body;
    return json;
  }

  StaticDir www_;
  MockApi api_;
  std::unique_ptr<RunningServer> server_;
};

TEST_P(CsrfWithApi, LoginWithTheMaskedTokenInTheHeader) {
  auto session = firstVisit(*server_);
  auto r = server_->request(
      "POST", "/api/v1/auth/login",
      session.headers({{"Origin", origin()}, {"Authorization", "Basic " + encodeBase64("admin:admin")}}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(findSetCookie(r, "zk-at").has_value()) << "the API's tokens became cookies";
  EXPECT_TRUE(findSetCookie(r, kCsrfTokenCookie).has_value());
  EXPECT_THAT(api_.requests(), HasSubstr("POST /api/v1/auth/login 200"));
}

// A form post carries the token in its body; the API still receives the
// whole body, token field included.
TEST_P(CsrfWithApi, FormFieldTokenPassesAndTheBodyReachesTheApi) {
  auto session = firstVisit(*server_);
  const HeaderList cookies = {{"Cookie", session.cookieHeader() + "; zk-at=access"}, {"Origin", origin()}};

  const std::string form = "name=Delta&csrf_token=" + formEncode(session.masked) + "&note=a+b";
  HeaderList form_headers = cookies;
  form_headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  auto r = server_->request("POST", "/api/v1/echo/form", form_headers, form);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(echo(r)["body"], form);

  const std::string boundary = "zkFormBoundary";
  const std::string multipart = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nDelta\r\n--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + session.masked +
                                "\r\n--" + boundary + "--\r\n";
  HeaderList multipart_headers = cookies;
  multipart_headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  r = server_->request("POST", "/api/v1/echo/multipart", multipart_headers, multipart);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(echo(r)["body"], multipart);

  // The header token leaves a JSON body alone as well.
  HeaderList json_headers = session.headers({{"Origin", origin()}, {"Content-Type", "application/json"}});
  json_headers[0].second += "; zk-at=access";
  r = server_->request("PUT", "/api/v1/echo/json", json_headers, R"({"name":"Delta"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(echo(r)["body"], R"({"name":"Delta"})");
}

TEST_P(CsrfWithApi, RefusedRequestsNeverReachTheApi) {
  auto session = firstVisit(*server_);
  const std::string cookie = session.cookieHeader() + "; zk-at=access";
  const HeaderList forged[] = {
      {{"Cookie", cookie}, {"Origin", "http://evil.test"}, {"X-CSRF-Token", session.masked}},
      {{"Cookie", cookie}, {"Origin", origin()}},
      {{"Cookie", cookie}, {"Origin", origin()}, {"X-CSRF-Token", firstVisit(*server_).masked}},
      {{"Cookie", cookie},
       {"Origin", "http://evil.test"},
       {"Content-Type", "application/x-www-form-urlencoded"}},
  };
  for (const auto& headers : forged) {
    auto r = server_->request("POST", "/api/v1/echo/forged", headers, "csrf_token=&x=1");
    EXPECT_EQ(r.status, 403) << r.body;
  }
  // A request that passes afterwards shows the API's log is up to date.
  auto passed = server_->request("GET", "/api/v1/echo/genuine", {{"Cookie", cookie}});
  ASSERT_EQ(passed.status, 200) << passed.body;
  EXPECT_THAT(api_.requests(), HasSubstr("GET /api/v1/echo/genuine 200"));
  EXPECT_THAT(api_.requests(), Not(HasSubstr("/forged")));
}

INSTANTIATE_TEST_SUITE_P(Modes, CsrfWithApi, ::testing::Values("behind-proxy", "-no-tls"),
                         [](const auto& info) {
                           return std::string(info.param) == "-no-tls" ? "Plaintext" : "BehindProxy";
                         });

}  // namespace
}  // namespace zk::test

#endif  // ZK_MOCK_API_BINARY
