/*
 * Checks when the HSTS layer puts Strict-Transport-Security on an answer. A helper wraps a stub
 * handler in the layer, sends one GET through it and returns the header's values as sent, so the
 * tests vary only the configuration and the path.
 */
#include "handlers/hsts.hpp"

#include <gtest/gtest.h>

#include "support/fake_http.hpp"

namespace zk::handlers {
namespace {

using Values = std::vector<std::string>;

// Returning a list keeps an absent header, which gives an empty list, apart from an empty value,
// and would expose a header sent twice.
Values hstsValues(const config::Config& c, std::string path) {
  bool called = false;
  http::Handler next = [&called](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    called = true;
    co_await http::respond(w, 204, "");
  };
  http::Request r;
  r.method = "GET";
  r.target = r.path = std::move(path);
  test::FakeResponseWriter w;
  test::runHandler(HSTS(c, next), w, r);
  EXPECT_TRUE(called);
  auto values = w.sent_headers.values("Strict-Transport-Security");
  return Values(values.begin(), values.end());
}

TEST(HSTS, OnlyWithOwnTLS) {
  struct Case { bool hsts; bool tls; bool no_tls; std::int64_t max_age; Values expected; };
  // A max age of 0 still sends the header, because max-age=0 tells a browser to forget the host.
  const Case cases[] = {
      {true, true, false, 86400, {"max-age=86400"}},
      {true, true, false, 0, {"max-age=0"}},
      {true, false, false, 86400, {}},  // behind a TLS-terminating proxy
      {true, false, true, 86400, {}},   // plaintext
      {false, true, false, 86400, {}},
  };
  for (const auto& k : cases) {
    config::Config c;
    c.HSTS = k.hsts;
    c.TLS = k.tls;
    c.NoTLS = k.no_tls;
    c.HSTSMaxAge = k.max_age;
    EXPECT_EQ(hstsValues(c, "/"), k.expected) << k.hsts << k.tls << k.no_tls;
  }
}

TEST(HSTS, ExcludedPathsGetNone) {
  config::Config c;
  c.HSTS = c.TLS = true;
  c.HSTSMaxAge = 60;
  // Exclusions compare with case: "/Health" is not "/health", so it keeps its header.
  c.BrowserSecExcl = {"/health"};
  EXPECT_EQ(hstsValues(c, "/health"), Values{});
  EXPECT_EQ(hstsValues(c, "/Health"), Values{"max-age=60"});
}

}  // namespace
}  // namespace zk::handlers
