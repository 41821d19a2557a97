/*
 * Runs the CORS middleware in front of a small handler and checks the headers, status and debug
 * lines it produces. The fixture's lists become the options when run() or options() is called, so
 * a test changes them beforehand. A preflight is answered by the middleware itself with 204,
 * whereas any other request goes on to the handler whether or not its origin is allowed. A refusal
 * shows only in the missing Access-Control headers and in the debug lines. Vary is sent in either
 * case.
 */
#include "middleware/cors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_http.hpp"

namespace zk::middleware::cors {
namespace {

using test::FakeResponseWriter;
using ::testing::ElementsAre;

using Lines = std::vector<std::string_view>;

class Cors : public ::testing::Test {
 protected:
  // Reads the fixture's lists at the time of the call; a change made later does not reach a
  // middleware already built.
  Options options() {
    Options o;
    o.allowed_origins = origins_;
    o.allowed_methods = methods_;
    o.allowed_headers = headers_;
    o.allowed_headers = headers_;
    o.exposed_headers = exposed_;
    o.allow_credentials = true;
    // The sink copies each line, because a view may not outlive the call. emplace_back is needed
    // since a string is not created implicitly from a view.
    o.debug = [this](std::string_view line) { debug_.emplace_back(line); };
    return o;
  }

  // Sends one request through a newly built middleware and returns what was written.
  FakeResponseWriter run(http::Request& r) {
    // Both records are cleared first, so that after several runs in one test they speak about the
    // last one only.
    next_called_ = false;
    debug_.clear();
    // A coroutine lambda reaches `this` through its closure object, so the handler has to stay
    // alive until the run is over.
    http::Handler next = [this](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
      next_called_ = true;
      co_await http::respond(w, 200, "api");
    };
    FakeResponseWriter w;
    test::runHandler(Middleware(options()).wrap(next), w, r);
    return w;
  }

  // An empty origin leaves the Origin header out altogether.
  static http::Request request(std::string method, std::string_view origin = "https://app.example") {
    http::Request r;
    r.method = std::move(method);
    r.target = r.path = "/api/v1/things";
    r.host = "ui.example.com";
    if (!origin.empty()) r.headers.add("Origin", origin);
    return r;
  }

  // For `headers`, nullopt means no such header line, while an empty text means a line with an
  // empty value.
  static http::Request preflight(std::string_view method, std::optional<std::string_view> headers,
                                 std::string_view origin = "https://app.example") {
    auto r = request("OPTIONS", origin);
    r.headers.add("Access-Control-Request-Method", method);
    if (headers) r.headers.add("Access-Control-Request-Headers", *headers);
    return r;
  }

  // Only Vary: what a refused request or preflight carries.
  static void expectOnlyVary(const FakeResponseWriter& w, std::string_view vary) {
    for (const auto& field : w.sent_headers) {
      EXPECT_FALSE(field.name.starts_with("Access-Control")) << field.name;
    }
    // Compares the complete list, so a second Vary line would fail as well.
    EXPECT_EQ(w.sent_headers.values("Vary"), Lines{vary});
  }

  // Left empty, which allows any origin; tests about refusal fill it in.
  std::vector<std::string> origins_;
  std::vector<std::string> methods_ = {"GET", "POST", "HEAD", "DELETE", "PUT", "PATCH", "OPTIONS"};
  std::vector<std::string> headers_ = {"Origin", "Accept", "Content-Type", "X-CSRF-Token", "X-Requested-With"};
  // One name is in lower case on purpose of the comparison: the middleware has to send it as
  // Strict-Transport-Security.
  std::vector<std::string> exposed_ = {"Set-Cookie", "X-Frame-Options", "strict-transport-security",
                                       "Content-Security-Policy"};
  bool next_called_ = false;
  std::vector<std::string> debug_;
};

TEST_F(Cors, AnyOriginActualRequest) {
  auto r = request("GET");
  FakeResponseWriter w;
  w.headers().add("Vary", "Cookie");  // as the CSRF layer leaves it
  http::Handler next = [this](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    next_called_ = true;
    co_await http::respond(w, 200, "api");
  };
  test::runHandler(Middleware(options()).wrap(next), w, r);
  EXPECT_TRUE(next_called_);
  // When any origin is allowed the answer is a plain "*", not the origin that was sent.
  EXPECT_EQ(w.sent_headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.sent_headers.get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(w.sent_headers.get("Access-Control-Expose-Headers"),
            "Set-Cookie, X-Frame-Options, Strict-Transport-Security, Content-Security-Policy");
  // The extra parentheses are needed because the preprocessor would split the macro argument at
  // the comma inside the braces.
  EXPECT_EQ(w.sent_headers.values("Vary"), (Lines{"Cookie", "Origin"}));
}

TEST_F(Cors, ExactOriginIsRepeatedAsSent) {
  origins_ = {"https://App.example"};
  auto r = request("GET", "https://APP.example");
  auto w = run(r);
  // The match ignores case, but the header repeats the spelling of the request and not that of the
  // configured entry.
  EXPECT_EQ(w.sent_headers.values("Access-Control-Allow-Origin"), Lines{"https://APP.example"});

  r = request("GET", "https://app.example:8443");
  w = run(r);
  // A refused origin does not stop the request; it is the browser that withholds the answer when
  // the headers are missing.
  EXPECT_TRUE(next_called_);
  expectOnlyVary(w, "Origin");
}

TEST_F(Cors, ActualRequestsWithoutHeaders) {
  origins_ = {"https://app.example"};
  struct Case { const char* method; const char* origin; const char* debug; };
  // Methods are compared with case, unlike origins, so "get" is refused although GET is in the
  // list.
  const Case cases[] = {
      {"GET", "", "  Actual request no headers added: missing origin"},
      {"GET", "https://evil.example", "  Actual request no headers added: origin 'https://evil.example' not allowed"},
      {"TRACE", "https://app.example", "  Actual request no headers added: method 'TRACE' not allowed"},
      {"get", "https://app.example", "  Actual request no headers added: method 'get' not allowed"},
  };
  for (const auto& c : cases) {
    auto r = request(c.method, c.origin);
    auto w = run(r);
    EXPECT_TRUE(next_called_) << c.method;
    expectOnlyVary(w, "Origin");
    EXPECT_THAT(debug_, ElementsAre("Handler: Actual request", c.debug));
  }
}

// Only a non-empty Access-Control-Request-Method makes OPTIONS a preflight; without one the
// request goes on to the handler.
TEST_F(Cors, OptionsWithoutRequestMethodIsAnActualRequest) {
  auto r = request("OPTIONS");
  auto w = run(r);
  EXPECT_TRUE(next_called_);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_headers.get("Access-Control-Allow-Origin"), "*");
  r = request("OPTIONS");
  r.headers.add("Access-Control-Request-Method", "");
  run(r);
  EXPECT_TRUE(next_called_);
}

TEST_F(Cors, GrantedPreflight) {
  origins_ = {"https://app.example"};
  // The list is in lower case and ascending order, as the header rule demands.
  auto r = preflight("DELETE", "content-type,x-csrf-token");
  auto w = run(r);
  EXPECT_FALSE(next_called_);
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.sent_headers.values("Access-Control-Allow-Origin"), Lines{"https://app.example"});
  // Only the method asked for is named, not the whole configured list, and the header list below
  // is likewise repeated as it was sent.
  EXPECT_EQ(w.sent_headers.values("Access-Control-Allow-Methods"), Lines{"DELETE"});
  EXPECT_EQ(w.sent_headers.values("Access-Control-Allow-Headers"), Lines{"content-type,x-csrf-token"});
  EXPECT_EQ(w.sent_headers.values("Access-Control-Allow-Credentials"), Lines{"true"});
  // A preflight's three names arrive as one value, so this is a list of one element.
  EXPECT_EQ(w.sent_headers.values("Vary"),
            Lines{"Origin, Access-Control-Request-Method, Access-Control-Request-Headers"});
  EXPECT_FALSE(w.sent_headers.has("Access-Control-Max-Age"));
  // The exposed headers are announced on actual requests only.
  EXPECT_FALSE(w.sent_headers.has("Access-Control-Expose-Headers"));
  EXPECT_FALSE(w.sent_headers.has("Content-Length"));
}

TEST_F(Cors, PreflightWithEmptyHeaderListSendsNoAllowHeaders) {
  // An empty list and a missing one are both granted, and neither leads to an Allow-Headers line.
  auto r = preflight("PATCH", "");
  auto w = run(r);
  EXPECT_EQ(w.sent_headers.get("Access-Control-Allow-Methods"), "PATCH");
  EXPECT_FALSE(w.sent_headers.has("Access-Control-Allow-Headers"));
  r = preflight("PATCH", std::nullopt);
  w = run(r);
  EXPECT_EQ(w.sent_headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(w.sent_headers.has("Access-Control-Allow-Headers"));
}

TEST_F(Cors, RefusedPreflightsAreStill204WithOnlyVary) {
  origins_ = {"https://app.example"};
  struct Case { http::Request request; const char* debug; };
  // Each request fails in one respect while its other parts would be accepted, so the debug line
  // identifies the check that refused it.
  const Case cases[] = {
      {preflight("DELETE", "content-type", ""), "  Preflight aborted: empty origin"},
      {preflight("DELETE", "content-type", "https://evil.example"),
       "  Preflight aborted: origin 'https://evil.example' not allowed"},
      {preflight("patch", std::nullopt), "  Preflight aborted: method 'patch' not allowed"},
      {preflight("TRACE", std::nullopt), "  Preflight aborted: method 'TRACE' not allowed"},
      {preflight("DELETE", "x-csrf-token,content-type"),
       "  Preflight aborted: headers '[x-csrf-token,content-type]' not allowed"},
      {preflight("DELETE", "Content-Type"), "  Preflight aborted: headers '[Content-Type]' not allowed"},
      {preflight("DELETE", "x-custom"), "  Preflight aborted: headers '[x-custom]' not allowed"},
      {preflight("DELETE", "content-type,content-type"),
       "  Preflight aborted: headers '[content-type,content-type]' not allowed"},
  };
  // Copies each case, since the cases are const and run() takes the request by non-const
  // reference.
  for (auto c : cases) {
    auto w = run(c.request);
    EXPECT_FALSE(next_called_);
    // The status is the same as for a granted preflight; the browser recognises the refusal by the
    // missing headers.
    EXPECT_EQ(w.status(), 204);
    expectOnlyVary(w, "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    EXPECT_THAT(debug_, ElementsAre("Handler: Preflight request", c.debug));
  }
}

TEST_F(Cors, PreflightHeaderLinesAreJudgedAndRepeatedTogether) {
  // Two header lines are judged as one sequence, here accept before content-type, and a grant
  // returns them as two lines again.
  auto r = preflight("POST", "accept");
  r.headers.add("Access-Control-Request-Headers", "content-type");
  auto w = run(r);
  EXPECT_EQ(w.sent_headers.values("Access-Control-Allow-Headers"), (Lines{"accept", "content-type"}));
  // Each line is fine by itself, but the order falls from content-type to accept across the two,
  // so the preflight is refused.
  r = preflight("POST", "content-type");
  r.headers.add("Access-Control-Request-Headers", "accept");
  w = run(r);
  EXPECT_FALSE(w.sent_headers.has("Access-Control-Allow-Headers"));
  EXPECT_EQ(debug_.back(), "  Preflight aborted: headers '[content-type accept]' not allowed");
}

TEST_F(Cors, PreflightVaryIsAddedToAnExistingOne) {
  auto r = preflight("GET", std::nullopt);
  FakeResponseWriter w;
  w.headers().add("Vary", "Cookie");
  // A null handler is enough because a preflight never gets as far as calling it.
  test::runHandler(Middleware(options()).wrap(nullptr), w, r);
  EXPECT_EQ(w.sent_headers.values("Vary"),
            (Lines{"Cookie", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"}));
}

TEST_F(Cors, DebugLinesDumpTheResponseHeadersWithoutCookieValues) {
  auto r = request("POST");
  FakeResponseWriter w;
  // The value must stay out of the dump: the expected line below shows Set-Cookie as a bare name.
  w.headers().add("Set-Cookie", "csrf_token=secret; Path=/");
  // Written in lower case, yet the dump lists it under Vary together with the value the middleware
  // adds.
  w.headers().add("vary", "Cookie");
  exposed_ = {"X-Frame-Options"};
  http::Handler next = [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    co_await http::respond(w, 200, "");
  };
  test::runHandler(Middleware(options()).wrap(next), w, r);
  // The dump is taken in the order of the names, with the values of each name in brackets.
  EXPECT_THAT(debug_, ElementsAre("Handler: Actual request",
                                  "  Actual response added headers: map[Access-Control-Allow-Credentials:[true] "
                                  "Access-Control-Allow-Origin:[*] Access-Control-Expose-Headers:[X-Frame-Options] "
                                  "Set-Cookie Vary:[Cookie Origin]]"));

  auto p = preflight("GET", "accept");
  run(p);
  EXPECT_THAT(debug_, ElementsAre("Handler: Preflight request",
                                  "  Preflight response headers: map[Access-Control-Allow-Credentials:[true] "
                                  "Access-Control-Allow-Headers:[accept] Access-Control-Allow-Methods:[GET] "
                                  "Access-Control-Allow-Origin:[*] Vary:[Origin, Access-Control-Request-Method, "
                                  "Access-Control-Request-Headers]]"));
}

TEST_F(Cors, NoDebugSinkWritesNothing) {
  Options o = options();
  // An empty function switches the debug lines off, and the CORS headers must be the same without
  // it.
  o.debug = nullptr;
  auto r = request("GET");
  FakeResponseWriter w;
  http::Handler next = [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    co_await http::respond(w, 200, "");
  };
  test::runHandler(Middleware(o).wrap(next), w, r);
  EXPECT_TRUE(debug_.empty());
  EXPECT_EQ(w.sent_headers.get("Access-Control-Allow-Origin"), "*");
}

TEST_F(Cors, EmptyExposedListSendsNoExposeHeader) {
  // With nothing to expose the header is left out instead of being sent empty, and the origin is
  // still granted.
  exposed_.clear();
  auto r = request("GET");
  auto w = run(r);
  EXPECT_FALSE(w.sent_headers.has("Access-Control-Expose-Headers"));
  EXPECT_EQ(w.sent_headers.get("Access-Control-Allow-Origin"), "*");
}

}  // namespace
}  // namespace zk::middleware::cors
