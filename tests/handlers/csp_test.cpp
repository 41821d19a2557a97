/*
 * Runs the CSP layer in front of a stub handler and inspects the headers that are finally sent. A
 * helper builds the request, the stub and the chain, while the tests vary the two header switches
 * and the excluded paths. The stub adds an X-Frame-Options value of its own, so the results show
 * what the layer contributes next to an inner value.
 */
#include "handlers/csp.hpp"

#include <gtest/gtest.h>

#include "support/fake_http.hpp"

namespace zk::handlers {
namespace {

using Values = std::vector<std::string_view>;
constexpr const char* kPolicy = "default-src 'self'; base-uri 'self'";

// Runs CSP for `path` in front of a handler that answers; the sent headers.
http::Headers runCsp(const config::Config& c, std::string path, bool* next_called = nullptr) {
  // A null next_called means that the caller does not care whether the inner handler ran.
  http::Handler next = [next_called](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    if (next_called != nullptr) *next_called = true;
    w.headers().add("X-Frame-Options", "SAMEORIGIN");  // the inner layers' own value is kept
    co_await http::respond(w, 200, "");
  };
  http::Request r;
  r.method = "GET";
  r.target = r.path = std::move(path);
  test::FakeResponseWriter w;
  test::runHandler(CSP(c, next), w, r);
  return w.sent_headers;
}

TEST(CSP, HeadersAsConfigured) {
  struct Case { bool csp; bool xfo; Values policy; Values frame; };
  // DENY stands before SAMEORIGIN because the layer adds its header before the inner handler runs.
  // The two switches are independent, so all four combinations are listed.
  const Case cases[] = {
      {true, true, {kPolicy}, {"DENY", "SAMEORIGIN"}},
      {false, true, {}, {"DENY", "SAMEORIGIN"}},
      {true, false, {kPolicy}, {"SAMEORIGIN"}},
      {false, false, {}, {"SAMEORIGIN"}},
  };
  for (const auto& k : cases) {
    config::Config c;
    c.CSP = k.csp;
    c.CSPRules = kPolicy;
    c.XFrameOptions = k.xfo;
    bool called = false;
    auto headers = runCsp(c, "/index.html", &called);
    EXPECT_TRUE(called);
    // On failure the two switches are printed side by side, so 10 means that the policy was on and
    // the frame option off.
    EXPECT_EQ(headers.values("Content-Security-Policy"), k.policy) << k.csp << k.xfo;
    EXPECT_EQ(headers.values("X-Frame-Options"), k.frame) << k.csp << k.xfo;
  }
}

TEST(CSP, ExcludedPathsGetNeither) {
  config::Config c;
  c.CSP = true;
  c.CSPRules = kPolicy;
  c.XFrameOptions = true;
  c.BrowserSecExcl = {"/public", "/api/v1/webhook"};
  bool called = false;
  auto headers = runCsp(c, "/api/v1/webhook", &called);
  EXPECT_TRUE(called);
  EXPECT_FALSE(headers.has("Content-Security-Policy"));
  // The one value left is the stub's own; the layer's DENY is absent although XFrameOptions is on.
  EXPECT_EQ(headers.values("X-Frame-Options"), Values{"SAMEORIGIN"});
  // The excluded path is /public, and the trailing slash makes this a different path, so the
  // policy is sent.
  EXPECT_TRUE(runCsp(c, "/public/").has("Content-Security-Policy"));
}

}  // namespace
}  // namespace zk::handlers
