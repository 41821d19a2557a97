/*
 * Drives the CSRF middleware with fake requests and checks both what reaches the inner handler and
 * what the client gets back. Many tests first call visit() to collect a session cookie and its
 * masked token, then build a request and pass it to run(), which records in seen_ what the inner
 * handler saw. expectRefused() reads that record, so it has to follow the run it judges. Clock,
 * trusted origins and random source come in through Options, which keeps times fixed and failures
 * repeatable. The form tests extend the same fixture with request bodies.
 */
#include "middleware/csrf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "middleware/base64.hpp"
#include "middleware/csrf_cookie_codec.hpp"
#include "middleware/csrf_token.hpp"
#include "support/fake_http.hpp"

namespace zk::middleware::csrf {
namespace {

using test::FakeResponseWriter;
using test::StringBody;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kNow = 1700000000;
constexpr const char* kHost = "ui.example.com";

// The value of the first Set-Cookie header for `name`, without attributes.
std::optional<std::string> setCookieValue(const http::Headers& headers, std::string_view name) {
  for (auto line : headers.values("Set-Cookie")) {
    // The "=" is part of the prefix so that a longer cookie name starting with `name` does not
    // match.
    if (!line.starts_with(std::string(name) + "=")) continue;
    line.remove_prefix(name.size() + 1);
    // Without a ";" find() gives npos, and substr() then takes the whole rest of the line.
    return std::string(line.substr(0, line.find(';')));
  }
  return std::nullopt;
}

std::optional<std::string> setCookieLine(const http::Headers& headers, std::string_view name) {
  for (auto line : headers.values("Set-Cookie")) {
    if (line.starts_with(std::string(name) + "=")) return std::string(line);
  }
  return std::nullopt;
}

// Holds the state that links one request to the next: the settings read by options(), the record
// of the last run, and the cookie and token left by visit().
class CsrfMiddleware : public ::testing::Test {
 protected:
  // What the inner handler saw.
  struct Seen {
    bool called = false;
    // Stays empty when the inner handler was not called, and also when no mask could be made, so
    // tests look at `called` as well.
    std::string masked;
    std::string body;
  };

  Options options() {
    Options o;
    o.key = kKey;
    o.trusted_origins = trusted_;
    // The clock reads now_ at the time of the call, so a test can move time even for a middleware
    // that is already built.
    o.clock = [this] { return now_; };
    return o;
  }

  http::Request request(std::string method) {
    http::Request r;
    r.method = std::move(method);
    r.target = "/api/v1/things";
    r.path = r.target;
    r.host = kHost;
    return r;
  }

  // Runs the middleware over `r` with an inner handler that reads the body.
  FakeResponseWriter run(http::Request& r, Options o) {
    // Clears the record of the previous request; otherwise a refused request would still look as
    // if the inner handler had been called.
    seen_ = Seen{};
    http::Handler inner = [this](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
      seen_.called = true;
      seen_.masked = std::string(maskedToken(req));
      // The limit of 64 MiB lies well above the 10 MiB the middleware reads for forms, so a body
      // cut short here would not be mistaken for the middleware's own limit.
      seen_.body = (co_await http::readAll(*req.body, 1 << 26)).value_or("<too long>");
      co_await http::respond(w, 200, "inner");
    };
    FakeResponseWriter w;
    // Each run builds a new middleware, yet a cookie from an earlier run still verifies because
    // options() hands out the same key.
    test::runHandler(Middleware(std::move(o)).wrap(inner), w, r);
    return w;
  }
  FakeResponseWriter run(http::Request& r) { return run(r, options()); }

  // A first visit: the session cookie and a masked token for it.
  void visit() {
    // The request carries no cookie, so the middleware has to issue one; value() throws if it did
    // not, which fails the test at once. The token in masked_ belongs to the cookie in session_,
    // and the two must be used together.
    auto r = request("GET");
    auto w = run(r);
    session_ = setCookieValue(w.sent_headers, kSessionCookieName).value();
    masked_ = seen_.masked;
  }

  // Sends the cookie from visit(), which has to run first for a valid session. By default the
  // origin matches kHost; an empty `origin` leaves the header out, which brings the Referer check
  // into play.
  http::Request post(std::string_view origin = "https://ui.example.com") {
    auto r = request("POST");
    r.headers.add("Cookie", std::string(kSessionCookieName) + "=" + session_);
    if (!origin.empty()) r.headers.add("Origin", origin);
    return r;
  }

  void expectRefused(const FakeResponseWriter& w, std::string_view reason) {
    EXPECT_FALSE(seen_.called);
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body, "Forbidden - " + std::string(reason) + "\n");
    EXPECT_EQ(w.sent_headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sent_headers.get("X-Content-Type-Options"), "nosniff");
    // Vary is present on responses that passed the checks, but a refusal must not carry it.
    EXPECT_FALSE(w.sent_headers.has("Vary"));
  }

  std::vector<std::string> trusted_;
  std::int64_t now_ = kNow;
  Seen seen_;
  std::string session_;
  std::string masked_;
};

TEST_F(CsrfMiddleware, FirstVisitIssuesASignedSessionCookieAndAMaskedToken) {
  auto r = request("GET");
  auto w = run(r);
  ASSERT_TRUE(seen_.called);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_headers.values("Vary"), std::vector<std::string_view>{"Cookie"});
  // 64 bytes, twice the token size because the pad travels along with the masked token, make 88
  // base64 characters.
  EXPECT_EQ(seen_.masked.size(), 88u);

  auto line = setCookieLine(w.sent_headers, kSessionCookieName);
  ASSERT_TRUE(line);
  // Expires is kNow, 22:13:20 on 14 November, plus the 43200 seconds of Max-Age, which is twelve
  // hours later.
  EXPECT_EQ(*line, "zk-csrf=" + *setCookieValue(w.sent_headers, kSessionCookieName) +
                       "; Path=/; Expires=Wed, 15 Nov 2023 10:13:20 GMT; Max-Age=43200; HttpOnly; Secure; "
                       "SameSite=Strict");
  auto value = setCookieValue(w.sent_headers, kSessionCookieName);
  EXPECT_EQ(value->size(), 144u);
  auto token = CookieCodec(kSessionCookieName, kKey, 43200).decode(*value, kNow);
  ASSERT_TRUE(token);
  // The handler's token and the cookie must hold the same secret, or no later request could pass
  // the token check.
  EXPECT_EQ(unmaskToken(seen_.masked), *token);
}

TEST_F(CsrfMiddleware, AValidSessionCookieIsKeptAndTheMaskChangesEveryTime) {
  visit();
  auto r = request("GET");
  // The session cookie comes second in the header, so it has to be found by name among others.
  r.headers.add("Cookie", "other=1; " + std::string(kSessionCookieName) + "=" + session_);
  auto w = run(r);
  EXPECT_FALSE(w.sent_headers.has("Set-Cookie"));
  EXPECT_NE(seen_.masked, masked_);
  // Both masks differ but hide the same token, which is why a page loaded earlier in the session
  // can still submit its form.
  EXPECT_EQ(unmaskToken(seen_.masked), unmaskToken(masked_));
}

TEST_F(CsrfMiddleware, CookieAttributesFollowTheOptions) {
  struct Case { std::int64_t max_age; const char* expected_tail; };
  // A max_age of 0 writes neither Expires nor Max-Age, -1 falls back to 43200 seconds, and 60
  // moves the expiry from 22:13:20 to 22:14:20. With `secure` off, the Secure attribute is missing
  // from each line.
  const Case cases[] = {
      {0, "; Path=/app; Domain=example.com; HttpOnly; SameSite=Strict"},
      {-1, "; Path=/app; Domain=example.com; Expires=Wed, 15 Nov 2023 10:13:20 GMT; Max-Age=43200; HttpOnly; "
           "SameSite=Strict"},
      {60, "; Path=/app; Domain=example.com; Expires=Tue, 14 Nov 2023 22:14:20 GMT; Max-Age=60; HttpOnly; "
           "SameSite=Strict"},
  };
  for (const auto& c : cases) {
    Options o = options();
    o.max_age = c.max_age;
    o.cookie_path = "/app";
    o.cookie_domain = "example.com";
    o.secure = false;
    auto r = request("GET");
    auto w = run(r, std::move(o));
    auto line = setCookieLine(w.sent_headers, kSessionCookieName);
    ASSERT_TRUE(line);
    // Only the tail is compared because the cookie value in front of it is random.
    EXPECT_THAT(*line, testing::EndsWith(c.expected_tail)) << c.max_age;
  }
}

TEST_F(CsrfMiddleware, EachMiddlewareWritesItsOwnSessionCookieEverySecond) {
  // Two middlewares in turns on one thread, over several seconds: each
  // response carries its own middleware's attributes and its own time.
  Options other = options();
  other.cookie_path = "/other";
  other.max_age = 60;
  const Middleware first(options());
  const Middleware second(std::move(other));
  const http::Handler inner = [](http::ResponseWriter& w, http::Request&) { return http::respond(w, 200, "ok"); };
  struct Case {
    const Middleware* middleware;
    std::int64_t now;
    const char* tail;
  };
  // The order matters: the middleware changes while the second stays the same, the second changes
  // while the middleware stays the same, one case is repeated exactly, and the last goes back in
  // time. Attributes or dates kept from an earlier response would show up in one of these steps.
  const Case cases[] = {
      {&first, kNow, "; Path=/; Expires=Wed, 15 Nov 2023 10:13:20 GMT; Max-Age=43200; HttpOnly; Secure; "
                     "SameSite=Strict"},
      {&second, kNow, "; Path=/other; Expires=Tue, 14 Nov 2023 22:14:20 GMT; Max-Age=60; HttpOnly; Secure; "
                      "SameSite=Strict"},
      {&second, kNow + 1, "; Path=/other; Expires=Tue, 14 Nov 2023 22:14:21 GMT; Max-Age=60; HttpOnly; Secure; "
                          "SameSite=Strict"},
      {&first, kNow + 1, "; Path=/; Expires=Wed, 15 Nov 2023 10:13:21 GMT; Max-Age=43200; HttpOnly; Secure; "
                         "SameSite=Strict"},
      {&first, kNow + 1, "; Path=/; Expires=Wed, 15 Nov 2023 10:13:21 GMT; Max-Age=43200; HttpOnly; Secure; "
                         "SameSite=Strict"},
      {&first, kNow, "; Path=/; Expires=Wed, 15 Nov 2023 10:13:20 GMT; Max-Age=43200; HttpOnly; Secure; "
                     "SameSite=Strict"},
  };
  std::set<std::string> values;
  for (const auto& c : cases) {
    now_ = c.now;
    auto r = request("GET");
    FakeResponseWriter w;
    test::runHandler(c.middleware->wrap(inner), w, r);
    auto value = setCookieValue(w.sent_headers, kSessionCookieName);
    ASSERT_TRUE(value);
    EXPECT_EQ(setCookieLine(w.sent_headers, kSessionCookieName), "zk-csrf=" + *value + c.tail);
    // The repeated case has the same middleware and the same second, so there only a fresh random
    // token can make the value differ.
    EXPECT_TRUE(values.insert(*value).second) << "a session cookie was handed out twice";
  }
}

TEST_F(CsrfMiddleware, SafeMethodsPassWithoutInspection) {
  for (const char* method : {"GET", "HEAD", "OPTIONS", "TRACE"}) {
    auto r = request(method);
    // A foreign origin would be refused on a POST; here it must make no difference.
    r.headers.add("Origin", "https://evil.example");
    auto w = run(r);
    EXPECT_TRUE(seen_.called) << method;
    EXPECT_EQ(w.status(), 200) << method;
  }
}

TEST_F(CsrfMiddleware, UnsafeMethodsAreInspectedWhateverTheirCase) {
  // Method names compare with their case, so "get" and "Options" do not count as safe, and neither
  // does a method the middleware does not know. With no Origin and no Referer the request fails
  // before its token is looked at.
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "get", "Options", "PROPFIND"}) {
    auto r = request(method);
    auto w = run(r);
    expectRefused(w, kRefererNotSupplied);
  }
}

TEST_F(CsrfMiddleware, SameOriginPostWithHeaderTokenPasses) {
  visit();
  auto r = post();
  r.headers.add("X-CSRF-Token", masked_);
  auto w = run(r);
  EXPECT_TRUE(seen_.called);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_headers.values("Vary"), std::vector<std::string_view>{"Cookie"});
  EXPECT_FALSE(w.sent_headers.has("Set-Cookie"));
}

TEST_F(CsrfMiddleware, OriginChecks) {
  // This has to be set before run(), because options() reads it when the middleware is built. The
  // entry includes a port, so the same host without the port is not trusted.
  trusted_ = {"partner.example:8443"};
  visit();
  struct Case { const char* origin; bool plaintext; std::optional<std::string_view> refusal; };
  // The request's own origin must match in scheme, host and port as written, so even the default
  // port ":443" is refused. Marking the request as plaintext swaps the expected scheme: "http"
  // then passes and "https" fails.
  const Case cases[] = {
      {"https://ui.example.com", false, std::nullopt},
      {"HTTPS://ui.example.com", false, std::nullopt},  // schemes compare in lower case
      {"http://ui.example.com", false, kOriginInvalid},
      {"https://UI.example.com", false, kOriginInvalid},  // hosts compare byte for byte
      {"https://ui.example.com:443", false, kOriginInvalid},
      {"https://partner.example:8443", false, std::nullopt},
      {"http://partner.example:8443", false, std::nullopt},  // a trusted host, whatever the scheme
      {"https://partner.example", false, kOriginInvalid},
      {"https://evil.example", false, kOriginInvalid},
      {"https://ui.example.com%zz", false, kOriginInvalid},  // does not parse
      {"https://ui.example.com:x", false, kOriginInvalid},
      {"http://ui.example.com", true, std::nullopt},
      {"https://ui.example.com", true, kOriginInvalid},
  };
  for (const auto& c : cases) {
    auto r = post(c.origin);
    if (c.plaintext) markPlaintext(r);
    // Each request carries a valid token, so a refusal can only come from the origin.
    r.headers.add("X-CSRF-Token", masked_);
    auto w = run(r);
    SCOPED_TRACE(c.origin);
    if (c.refusal) {
      expectRefused(w, *c.refusal);
    } else {
      EXPECT_TRUE(seen_.called);
    }
  }
}

TEST_F(CsrfMiddleware, RefererChecksApplyOnlyWithoutOriginAndNotInPlaintext) {
  trusted_ = {"partner.example"};
  visit();
  struct Case { const char* referer; std::optional<std::string_view> refusal; };
  // A missing Referer and one that is empty or does not parse give the same reason; a Referer that
  // parses but names the wrong scheme or host gives the other.
  const Case cases[] = {
      {nullptr, kRefererNotSupplied},
      {"", kRefererNotSupplied},
      {"#", kRefererNotSupplied},             // parses to an empty URL
      {"https://x/%zz", kRefererNotSupplied},  // does not parse
      {"http://ui.example.com/page", kRefererInvalid},
      {"https://evil.example/page", kRefererInvalid},
      {"https://ui.example.com/page", std::nullopt},
      {"https://partner.example/page", std::nullopt},
      {"ftp://ui.example.com/x", std::nullopt},  // only the scheme "http" is refused
      {"/relative/page", std::nullopt},          // no host part: nothing to compare
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.referer == nullptr ? "<none>" : c.referer);
    // The Origin header has to be absent, or the Referer would not be consulted.
    auto r = post("");
    if (c.referer != nullptr) r.headers.add("Referer", c.referer);
    r.headers.add("X-CSRF-Token", masked_);
    auto w = run(r);
    if (c.refusal) {
      expectRefused(w, *c.refusal);
    } else {
      EXPECT_TRUE(seen_.called);
    }
  }
  // In plaintext no Referer is needed: the token alone decides.
  auto r = post("");
  markPlaintext(r);
  r.headers.add("X-CSRF-Token", masked_);
  run(r);
  EXPECT_TRUE(seen_.called);
}

TEST_F(CsrfMiddleware, TokenChecks) {
  visit();
  // Well formed and of the right length, but it does not unmask to this session's token.
  auto other_token = maskToken(std::string(32, 'x'), std::string(32, 'y'));
  std::string altered = masked_;
  // Changing one character keeps the length at 64 bytes, so the token still decodes and fails in
  // the comparison. The choice between "A" and "B" makes sure that the character really changes.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  struct Case { std::string header; std::string_view refusal; };
  // The lengths 63 and 65 lie one to either side of the 64 bytes a masked token must decode to.
  const Case cases[] = {
      {"", kTokenNotFound},
      {"%%%", kTokenInvalid},
      {base64Encode(std::string(63, 'a')), kTokenInvalid},
      {base64Encode(std::string(65, 'a')), kTokenInvalid},
      {other_token, kTokenInvalid},
      {altered, kTokenInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = post();
    // The lower-case name shows that the header is found whatever its case; the empty case sends
    // no header at all.
    if (!c.header.empty()) r.headers.add("x-csrf-token", c.header);
    auto w = run(r);
    expectRefused(w, c.refusal);
  }
}

TEST_F(CsrfMiddleware, BadSessionCookiesAreReplacedSilently) {
  visit();
  struct Case { std::string cookie; std::int64_t now; };
  // The cookie with 31 bytes is signed with the right key and decodes, so the middleware itself
  // has to check the token size. The expired one is a single second past the 43200 allowed.
  const Case cases[] = {
      {"", kNow},                                  // missing
      {session_, kNow + 43201},                    // expired
      {session_.substr(0, 140) + "AAAA", kNow},    // altered
      {*CookieCodec(kSessionCookieName, "other key", 43200).encode(std::string(32, 'k'), kNow), kNow},
      {*CookieCodec(kSessionCookieName, kKey, 43200).encode(std::string(31, 'k'), kNow), kNow},  // wrong size
      {std::string(4097, 'A'), kNow},              // over-long
  };
  for (const auto& c : cases) {
    now_ = c.now;
    auto r = request("POST");
    r.headers.add("Origin", "https://ui.example.com");
    if (!c.cookie.empty()) r.headers.add("Cookie", std::string(kSessionCookieName) + "=" + c.cookie);
    // The token was made for the old session. Once the cookie is replaced it no longer matches, so
    // the reason is an invalid token and nothing about the cookie.
    r.headers.add("X-CSRF-Token", masked_);
    auto w = run(r);
    expectRefused(w, kTokenInvalid);
    auto issued = setCookieValue(w.sent_headers, kSessionCookieName);
    ASSERT_TRUE(issued) << "the refusal still carries a new session cookie";
    EXPECT_NE(*issued, session_);

    auto r2 = request("POST");
    r2.headers.add("Origin", "https://ui.example.com");
    // Here the missing cookie is sent as an empty value, "zk-csrf=", which must be handled like
    // the other bad ones. Without a header token the reason changes to "not found".
    r2.headers.add("Cookie", std::string(kSessionCookieName) + "=" + c.cookie);
    auto w2 = run(r2);
    expectRefused(w2, kTokenNotFound);
  }
}

TEST_F(CsrfMiddleware, RandomSourceFailureRefusesWithItsError) {
  Options o = options();
  // Without a session cookie a new token is needed, and with no random bytes even a GET is
  // refused, with the error's text as the reason.
  o.random = [](std::size_t) -> Result<std::string> { return Error("entropy gone"); };
  auto r = request("GET");
  auto w = run(r, std::move(o));
  expectRefused(w, "entropy gone");
  EXPECT_FALSE(w.sent_headers.has("Set-Cookie"));
}

TEST_F(CsrfMiddleware, PadFailureLeavesTheMaskedTokenEmpty) {
  visit();
  Options o = options();
  o.random = [](std::size_t) -> Result<std::string> { return Error("entropy gone"); };
  auto r = request("GET");
  // The valid cookie already supplies the token, so random bytes are needed only for the pad. The
  // request goes on, and the handler gets an empty masked token.
  r.headers.add("Cookie", std::string(kSessionCookieName) + "=" + session_);
  run(r, std::move(o));
  EXPECT_TRUE(seen_.called);
  EXPECT_EQ(seen_.masked, "");
}

TEST_F(CsrfMiddleware, CustomFailureHandlerSeesTheReason) {
  Options o = options();
  std::string reason;
  o.failure_handler = [&](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    // The reason is read from the request, where the middleware leaves it for the failure handler;
    // "none" would show that it was not set.
    reason = std::string(failureReason(r).value_or("none"));
    co_await http::respond(w, 418, "");
  };
  auto r = request("DELETE");
  auto w = run(r, std::move(o));
  EXPECT_EQ(w.status(), 418);
  EXPECT_EQ(reason, kRefererNotSupplied);
}

TEST_F(CsrfMiddleware, FailureResponseDropsAnEarlierContentLength) {
  auto r = request("POST");
  FakeResponseWriter w;
  // Stands for a header set by an outer layer before the refusal. Left in place, it would announce
  // 999 bytes for a much shorter body.
  w.headers().set("Content-Length", "999");
  http::Handler inner = [](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> { co_return; };
  test::runHandler(Middleware(options()).wrap(inner), w, r);
  EXPECT_EQ(w.sent_headers.values("Content-Length"),
            std::vector<std::string_view>{std::to_string(w.body.size())});
}

// Form-field lookup.
class CsrfForm : public CsrfMiddleware {
 protected:
  // With `declare_length` false the reader does not announce its size, so the middleware can learn
  // it only by reading. The reader is a local object and must outlive run().
  FakeResponseWriter postBody(std::string method, std::string content_type, std::string body,
                              bool declare_length = true) {
    auto r = post();
    r.method = std::move(method);
    if (!content_type.empty()) r.headers.add("Content-Type", content_type);
    StringBody reader(std::move(body), declare_length);
    r.body = &reader;
    auto w = run(r);
    // The middleware may put another reader in place for the inner handler, so that bytes it has
    // already consumed can be read again.
    EXPECT_EQ(r.body, &reader) << "the request's own body reader is back after the call";
    return w;
  }
  std::string encoded(std::string_view masked) {
    std::string out;
    for (char c : masked) {
      // A plain "+" would be decoded as a space in a URL-encoded form and spoil the token, so the
      // base64 characters with a special meaning are escaped.
      if (c == '+') out += "%2B";
      else if (c == '/') out += "%2F";
      else if (c == '=') out += "%3D";
      else out += c;
    }
    return out;
  }
};

TEST_F(CsrfForm, UrlEncodedFieldPassesAndTheBodyIsHandedOnIntact) {
  visit();
  // The field occurs twice and the first one counts; were "second" taken, the token would be
  // invalid. The "x+y" at the end must reach the handler undecoded.
  const std::string body = "a=1&csrf_token=" + encoded(masked_) + "&csrf_token=second&b=x+y";
  auto w = postBody("POST", "application/x-www-form-urlencoded; charset=UTF-8", body);
  EXPECT_TRUE(seen_.called);
  EXPECT_EQ(seen_.body, body);
}

TEST_F(CsrfForm, UrlEncodedBodiesAreReadOnlyForPostPutPatch) {
  visit();
  const std::string body = "csrf_token=" + encoded(masked_);
  for (const char* method : {"PUT", "PATCH"}) {
    postBody(method, "application/x-www-form-urlencoded", body);
    EXPECT_TRUE(seen_.called) << method;
  }
  // The body holds a valid token, but for DELETE it is not searched, so the token counts as not
  // found.
  auto w = postBody("DELETE", "application/x-www-form-urlencoded", body);
  expectRefused(w, kTokenNotFound);
}

TEST_F(CsrfForm, MultipartFieldPassesAndTheBodyIsHandedOnIntact) {
  visit();
  // A file part comes first, so the search has to go on past parts with another name.
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n"
      "not the token\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" +
      masked_ + "\r\n--XyZ--\r\n";
  postBody("POST", "multipart/form-data; boundary=XyZ", body);
  EXPECT_TRUE(seen_.called);
  EXPECT_EQ(seen_.body, body);
  // Multipart forms count for any method.
  postBody("DELETE", "multipart/form-data; boundary=\"XyZ\"", body);
  EXPECT_TRUE(seen_.called);
}

TEST_F(CsrfForm, OnlyFormBodiesAreSearched) {
  visit();
  struct Case { const char* content_type; std::string body; };
  // Each body contains the valid token, so the refusal shows that the body was not accepted as a
  // form. In the last case the token has arrived in full, but a part without its closing delimiter
  // does not count.
  const Case cases[] = {
      {"", "csrf_token=" + encoded(masked_)},
      {"application/json", "csrf_token=" + encoded(masked_)},
      {"multipart/form-data", "csrf_token=" + encoded(masked_)},  // no boundary
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" +
                                               masked_},  // no closing delimiter
  };
  for (const auto& c : cases) {
    auto w = postBody("POST", c.content_type, c.body);
    expectRefused(w, kTokenNotFound);
  }
}

TEST_F(CsrfForm, TheHeaderTokenWinsAndTheBodyIsThenNotRead) {
  visit();
  auto r = post();
  r.headers.add("X-CSRF-Token", masked_);
  r.headers.add("Content-Type", "application/x-www-form-urlencoded");
  // If the body were searched, this wrong token would lead to a refusal; the handler must also
  // receive the body in full.
  StringBody reader("csrf_token=wrong");
  r.body = &reader;
  run(r);
  EXPECT_TRUE(seen_.called);
  EXPECT_EQ(seen_.body, "csrf_token=wrong");
}

TEST_F(CsrfForm, BodiesOverTenMebibytesAreRefused) {
  visit();
  const std::string field = "csrf_token=" + encoded(masked_) + "&pad=";
  // The padding fills the body up to exactly kMaxFormBody bytes, with the token at the very start.
  const std::string at_limit = field + std::string(kMaxFormBody - field.size(), 'p');
  // The limit must hold both when the length is declared up front and when it shows only while
  // reading.
  for (bool declared : {true, false}) {
    postBody("POST", "application/x-www-form-urlencoded", at_limit, declared);
    EXPECT_TRUE(seen_.called) << "exactly 10 MiB is read";
    EXPECT_EQ(seen_.body.size(), kMaxFormBody);
    // One byte more and the whole form is ignored, although the token stands within the limit.
    auto w = postBody("POST", "application/x-www-form-urlencoded", at_limit + "p", declared);
    expectRefused(w, kTokenNotFound);
  }
  // The token's part is complete before the big one begins, yet the form as a whole is over the
  // limit because the second part alone fills it.
  std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + masked_ +
                          "\r\n--b\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n" +
                          std::string(kMaxFormBody, 'p') + "\r\n--b--\r\n";
  auto w = postBody("POST", "multipart/form-data; boundary=b", multipart, false);
  expectRefused(w, kTokenNotFound);
}

}  // namespace
}  // namespace zk::middleware::csrf
