// CORSWrapper as the server puts it in front of the API handler.
#include "handlers/cors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "support/fake_http.hpp"

namespace zk::handlers {
namespace {

using Values = std::vector<std::string_view>;

// The lists the start-up sequence fills in.
config::Config defaults() {
  // CORSAllowedOrigins is left alone here, and DefaultConfigurationAllowsAnyOrigin depends on that
  // to get the wildcard. Tests that need particular origins fill the list in themselves.
  config::Config c;
  c.CSRF = c.CSP = c.XFrameOptions = true;
  c.CORSAllowedMethods = {"GET", "POST", "HEAD", "DELETE", "PUT", "PATCH", "OPTIONS"};
  c.CORSAllowedHeaders = {"Origin", "Accept", "Content-Type", "X-CSRF-Token", "X-Requested-With"};
  c.CORSExposedHeaders = {"Set-Cookie", "X-Frame-Options", "Content-Security-Policy"};
  c.CORSAllowCredentials = true;
  c.AppLogLevel = log::kInfo;
  return c;
}

struct Outcome {
  test::FakeResponseWriter w;
  bool api_called = false;
};

// Builds a fresh wrapper for each call, so no state passes between runs. The handler refers to the
// local out, which is fine only because runHandler finishes with it before out is returned.
Outcome run(const config::Config& c, http::Request& r) {
  Outcome out;
  out.w.headers().add("Vary", "Cookie");  // as the CSRF layer leaves it
  http::Handler api = [&out](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    out.api_called = true;
    co_await http::respond(w, 200, "{}");
  };
  test::runHandler(CORSWrapper(c, api), out.w, r);
  return out;
}

// Starts with an origin that differs from the host, so the request is cross-origin from the
// outset. Tests that want another origin replace this one with set.
http::Request request(std::string method, std::string path = "/api/v1/things") {
  http::Request r;
  r.method = std::move(method);
  r.target = r.path = std::move(path);
  r.host = "ui.example.com";
  r.headers.add("Origin", "https://elsewhere.example");
  return r;
}

TEST(CORSWrapper, DefaultConfigurationAllowsAnyOrigin) {
  auto r = request("GET");
  auto out = run(defaults(), r);
  EXPECT_TRUE(out.api_called);
  EXPECT_EQ(out.w.sent_headers.values("Access-Control-Allow-Origin"), Values{"*"});
  EXPECT_EQ(out.w.sent_headers.values("Access-Control-Allow-Credentials"), Values{"true"});
  // The configured list is sent as one header value joined with a comma and a space, not as three
  // headers.
  EXPECT_EQ(out.w.sent_headers.values("Access-Control-Expose-Headers"),
            Values{"Set-Cookie, X-Frame-Options, Content-Security-Policy"});
  // Origin is added beside the Cookie value that was already there. Losing either would let a
  // cache reuse a response for the wrong visitor.
  EXPECT_EQ(out.w.sent_headers.values("Vary"), (Values{"Cookie", "Origin"}));
}

TEST(CORSWrapper, ConfiguredOriginsAndPreflight) {
  auto c = defaults();
  c.CORSAllowedOrigins = {"https://*.example.org", " https://spaced.example"};
  auto r = request("OPTIONS");
  r.headers.set("Origin", "https://app.example.org");
  // In the CORS protocol a preflight is an OPTIONS request that carries this header, naming the
  // method the browser wants to use.
  r.headers.add("Access-Control-Request-Method", "DELETE");
  r.headers.add("Access-Control-Request-Headers", "content-type,x-csrf-token");
  auto out = run(c, r);
  EXPECT_FALSE(out.api_called);
  EXPECT_EQ(out.w.status(), 204);
  EXPECT_EQ(out.w.sent_headers.values("Access-Control-Allow-Origin"), Values{"https://app.example.org"});
  // The reply repeats the requested names in the browser's own spelling, lower case and without a
  // space, and not the configured spelling.
  EXPECT_EQ(out.w.sent_headers.values("Access-Control-Allow-Headers"), Values{"content-type,x-csrf-token"});

  r = request("GET");
  r.headers.set("Origin", "https://spaced.example");
  out = run(c, r);
  EXPECT_TRUE(out.api_called);
  // An origin that is not allowed does not stop the request: the API still runs. Leaving out this
  // header is what makes a browser withhold the response from the calling page.
  EXPECT_FALSE(out.w.sent_headers.has("Access-Control-Allow-Origin"));
}

TEST(CORSWrapper, OneWrapperServesManyRequestsAfterItsConfigIsGone) {
  // The wrapper keeps the lists it was configured with.
  http::Handler wrapper;
  int api_calls = 0;
  {
    // Held by a unique_ptr so that the configuration is destroyed at the end of this block. A
    // wrapper that kept a reference to it would read freed memory in the rounds below.
    auto c = std::make_unique<config::Config>(defaults());
    c->CORSAllowedOrigins = {"https://*.example.org"};
    http::Handler api = [&api_calls](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
      ++api_calls;
      co_await http::respond(w, 200, "{}");
    };
    wrapper = CORSWrapper(*c, api);
  }
  struct Case {
    const char* method;
    const char* origin;
    int status;
    const char* allowed;  // nullptr: no Access-Control-Allow-Origin
  };
  const Case cases[] = {
      {"GET", "https://a.example.org", 200, "https://a.example.org"},
      {"GET", "https://elsewhere.example", 200, nullptr},
      {"OPTIONS", "https://b.example.org", 204, "https://b.example.org"},
      {"POST", "https://c.example.org", 200, "https://c.example.org"},
  };
  // The rounds mix allowed, refused and preflight requests through one wrapper, so anything
  // remembered from an earlier request would surface in a later one.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      auto r = request(c.method);
      r.headers.set("Origin", c.origin);
      if (std::string_view(c.method) == "OPTIONS") r.headers.add("Access-Control-Request-Method", "DELETE");
      test::FakeResponseWriter w;
      test::runHandler(wrapper, w, r);
      EXPECT_EQ(w.status(), c.status) << c.method << " " << c.origin;
      EXPECT_EQ(w.sent_headers.get("Access-Control-Allow-Origin"),
                c.allowed ? std::optional<std::string_view>(c.allowed) : std::nullopt)
          << c.method << " " << c.origin;
    }
  }
  // Three of the four cases reach the API and the preflight is answered by the wrapper, so three
  // rounds give 3 x 3 = 9 calls.
  EXPECT_EQ(api_calls, 9);
}

TEST(CORSWrapper, ExcludedPathsBypassIt) {
  auto c = defaults();
  c.BrowserSecExcl = {"/api/v1/webhook"};
  auto r = request("OPTIONS", "/api/v1/webhook");
  r.headers.add("Access-Control-Request-Method", "POST");
  auto out = run(c, r);
  EXPECT_TRUE(out.api_called) << "a preflight to an excluded path reaches the API handler";
  // Only the value added ahead of the wrapper remains; Origin is not appended for an excluded
  // path.
  EXPECT_EQ(out.w.sent_headers.values("Vary"), Values{"Cookie"});
  for (const auto& field : out.w.sent_headers) EXPECT_FALSE(field.name.starts_with("Access-Control"));
}

// Redirects standard output into a pipe for the life of the object.
class StdoutCapture {
 public:
  // Flushing first sends text that is already buffered to the real output, so it cannot end up in
  // the capture. The duplicate descriptor is kept so that finish can restore standard output.
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
    ::dup2(fds_[1], STDOUT_FILENO);
  }
  // Call it once per object, since it closes the descriptors. The flush must come while standard
  // output still points at the pipe. Restoring it and closing the write end must both come before
  // the read loop, because read reports end of file only when no write end is open and would
  // otherwise block.
  std::string finish() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(fds_[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds_[0]);
    return out;
  }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

TEST(CORSWrapper, DebugLinesGoToStandardOutputOnlyAtDebugLevel) {
  auto c = defaults();
  c.AppLogLevel = log::kDebug;
  auto r = request("GET");
  StdoutCapture capture;
  run(c, r);
  std::string out = capture.finish();
  // regex_match has to consume the whole capture, and a dot does not match a newline in this
  // grammar, so a third line would fail the test. The pattern leaves the other headers open and
  // fixes Vary as the last one in the map.
  const std::regex expected(
      R"(\[cors\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Handler: Actual request\n)"
      R"(\[cors\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}   Actual response added headers: map\[.*Vary:\[Cookie Origin\]\]\n)");
  EXPECT_TRUE(std::regex_match(out, expected)) << out;

  c.AppLogLevel = log::kInfo;
  // A new object is needed because finish has closed the first one's pipe.
  StdoutCapture quiet;
  run(c, r);
  EXPECT_EQ(quiet.finish(), "");
}

}  // namespace
}  // namespace zk::handlers
