// The CSRF layers as the server assembles them, in its three transport modes.
#include "handlers/csrf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "middleware/csrf.hpp"
#include "middleware/csrf_token.hpp"
#include "support/fake_http.hpp"

namespace zk::handlers {
namespace {

using test::FakeResponseWriter;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kHost = "ui.example.com";
// Kept as a std::string so that the tests can join it with an equals sign and a value to form a
// Cookie header.
const std::string kSession(middleware::csrf::kSessionCookieName);

// Proxy sets neither transport flag, OwnTLS sets TLS and Plaintext sets NoTLS. The first two share
// their expectations throughout: https origins and Secure cookies. Plaintext expects http origins
// and cookies without Secure.
enum class Mode { Proxy, OwnTLS, Plaintext };

std::string modeName(Mode m) {
  return m == Mode::Proxy ? "proxy" : m == Mode::OwnTLS ? "own TLS" : "plaintext";
}

config::Config configFor(Mode mode) {
  config::Config c;
  c.TLS = mode == Mode::OwnTLS;
  c.NoTLS = mode == Mode::Plaintext;
  c.CSRF = true;
  c.CSRFSecret = "0123456789abcdef0123456789abcdef";
  c.CSRFCookieMaxAge = 43200;
  c.CookiePath = "/";
  return c;
}

// Returns the first Set-Cookie line for the name, or nullopt when there is none. The equals sign
// is part of the compared prefix, so a cookie whose name merely begins the same way is not taken.
std::optional<std::string> cookieLine(const http::Headers& headers, std::string_view name) {
  for (auto line : headers.values("Set-Cookie")) {
    if (line.starts_with(std::string(name) + "=")) return std::string(line);
  }
  return std::nullopt;
}

// Takes the text between the first equals sign and the first semicolon, so "csrf_token=abc;
// Path=/" gives abc. Later equals signs stay in the value, and a line without attributes is taken
// to its end.
std::string cookieValue(std::string_view line) {
  line.remove_prefix(line.find('=') + 1);
  return std::string(line.substr(0, line.find(';')));
}

// The chain as the server builds it: WrapDisableReferrerCheck in plaintext
// mode, then CSRFWrapper, then an inner layer that records the request.
class CsrfLayers : public ::testing::Test {
 protected:
  // Builds from the inside out, since the handler wrapped last sees the request first. The inner
  // handler captures the fixture, so a returned chain must not outlive the test.
  http::Handler chain(const config::Config& c) {
    http::Handler inner = [this](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
      inner_called_ = true;
      inner_marked_ = middleware::csrf::isPlaintext(r);
      co_await http::respond(w, 200, "inner");
    };
    http::Handler h = CSRFWrapper(c, inner);
    // The extra layer goes outermost so that a request is already marked as plaintext when it
    // arrives at CSRFWrapper.
    if (!c.TLS && c.NoTLS && c.CSRF) h = WrapDisableReferrerCheck(c, h);
    return h;
  }

  // Clears both records first, so a refused request reads as "not called" even after an earlier
  // one got through.
  FakeResponseWriter run(const config::Config& c, http::Request& r) {
    inner_called_ = false;
    inner_marked_ = false;
    FakeResponseWriter w;
    test::runHandler(chain(c), w, r);
    return w;
  }

  static http::Request request(std::string method, std::string path = "/api/v1/things") {
    http::Request r;
    r.method = std::move(method);
    r.target = r.path = std::move(path);
    r.host = kHost;
    return r;
  }

  // A first visit: the session cookie and the page's masked token.
  void visit(const config::Config& c) {
    // A GET without cookies needs no token and receives both cookies. They are stored as a pair
    // because the masked token belongs to that session. If either cookie is missing, value()
    // throws and the test fails here.
    auto r = request("GET", "/");
    auto w = run(c, r);
    session_ = cookieValue(cookieLine(w.sent_headers, kSession).value());
    masked_ = cookieValue(cookieLine(w.sent_headers, "csrf_token").value());
  }

  bool inner_called_ = false;
  bool inner_marked_ = false;
  std::string session_;
  std::string masked_;
};

TEST_F(CsrfLayers, FirstVisitSetsBothCookiesAndVary) {
  for (Mode mode : {Mode::Proxy, Mode::OwnTLS, Mode::Plaintext}) {
    SCOPED_TRACE(modeName(mode));
    auto c = configFor(mode);
    auto r = request("GET", "/");
    auto w = run(c, r);
    ASSERT_TRUE(inner_called_);
    EXPECT_EQ(inner_marked_, mode == Mode::Plaintext);
    EXPECT_EQ(w.sent_headers.values("Vary"), std::vector<std::string_view>{"Cookie"});
    const std::string secure = mode == Mode::Plaintext ? "" : "; Secure";

    auto session = cookieLine(w.sent_headers, kSession);
    ASSERT_TRUE(session);
    EXPECT_EQ(cookieValue(*session).size(), 144u);
    // The date after Expires depends on the clock, so only its presence and position are checked,
    // and the fixed tail is matched separately.
    EXPECT_THAT(*session, HasSubstr("; Path=/; Expires="));
    EXPECT_THAT(*session, testing::EndsWith("; Max-Age=43200; HttpOnly" + secure + "; SameSite=Strict"));

    auto token = cookieLine(w.sent_headers, "csrf_token");
    ASSERT_TRUE(token);
    EXPECT_EQ(cookieValue(*token).size(), 88u);
    // The complete line is compared, which also pins what is absent: no Expires and no HttpOnly.
    // Without HttpOnly a page's script can read the token and send it back in a header.
    EXPECT_EQ(*token, "csrf_token=" + cookieValue(*token) + "; Path=/; Max-Age=43200" + secure + "; SameSite=Strict");
  }
}

TEST_F(CsrfLayers, OneChainServesManyRequestsAfterItsConfigIsGone) {
  // The layers keep what they need from the Config they were built from.
  http::Handler h;
  {
    // The configuration is freed when this block ends, so a layer that held a reference to it
    // would read freed memory in the requests below.
    auto c = std::make_unique<config::Config>(configFor(Mode::Plaintext));
    h = chain(*c);
  }
  std::set<std::string> sessions;
  std::set<std::string> masks;
  // The requests carry no cookie, so each one starts a new session. insert reports false for a
  // value already in the set, which makes a repeated session or masked token fail the test.
  for (int i = 0; i < 50; ++i) {
    auto r = request("GET", "/");
    FakeResponseWriter w;
    test::runHandler(h, w, r);
    auto session = cookieLine(w.sent_headers, kSession);
    auto token = cookieLine(w.sent_headers, "csrf_token");
    ASSERT_TRUE(session && token);
    EXPECT_THAT(*session, testing::EndsWith("; Max-Age=43200; HttpOnly; SameSite=Strict"));
    EXPECT_EQ(*token, "csrf_token=" + cookieValue(*token) + "; Path=/; Max-Age=43200; SameSite=Strict");
    EXPECT_TRUE(sessions.insert(cookieValue(*session)).second);
    EXPECT_TRUE(masks.insert(cookieValue(*token)).second);
    session_ = cookieValue(*session);
    masked_ = cookieValue(*token);
  }
  // Uses the session and token left by the last round, which belong together, to show that the
  // long-lived chain also accepts a valid POST.
  auto r = request("POST");
  r.headers.add("Cookie", kSession + "=" + session_);
  r.headers.add("Origin", "http://ui.example.com");
  r.headers.add("X-CSRF-Token", masked_);
  // The chain is run directly and not through run, so the flag set by the GET requests has to be
  // cleared by hand.
  inner_called_ = false;
  FakeResponseWriter w;
  test::runHandler(h, w, r);
  EXPECT_TRUE(inner_called_);
  EXPECT_EQ(w.status(), 200);
}

TEST_F(CsrfLayers, CookieLifetimeFollowsCsrfCookieTtl) {
  struct Case { std::int64_t ttl; const char* token_max_age; bool session_max_age; const char* session_age_text; };
  // A lifetime of 0 leaves Max-Age off both cookies, so they last as long as the browser session.
  // A negative one splits them: -5 gives the token Max-Age=0, which expires it at once, while the
  // session cookie gets 43200.
  const Case cases[] = {
      {43200, "; Max-Age=43200", true, "; Max-Age=43200"},
      {60, "; Max-Age=60", true, "; Max-Age=60"},
      {0, nullptr, false, nullptr},
      {-5, "; Max-Age=0", true, "; Max-Age=43200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    auto cfg = configFor(Mode::Proxy);
    cfg.CSRFCookieMaxAge = c.ttl;
    cfg.CookieDomain = "example.com";
    cfg.CookiePath = "/app";
    auto r = request("GET", "/");
    auto w = run(cfg, r);
    auto token = cookieLine(w.sent_headers, "csrf_token").value();
    auto session = cookieLine(w.sent_headers, kSession).value();
    EXPECT_THAT(token, HasSubstr("; Path=/app; Domain=example.com"));
    EXPECT_THAT(session, HasSubstr("; Path=/app; Domain=example.com"));
    // The token's lifetime is stated through Max-Age alone, whereas the session cookie carries
    // Expires as well whenever it has a lifetime.
    EXPECT_THAT(token, Not(HasSubstr("Expires=")));
    if (c.token_max_age != nullptr) {
      EXPECT_THAT(token, HasSubstr(c.token_max_age));
    } else {
      EXPECT_THAT(token, Not(HasSubstr("Max-Age")));
    }
    if (c.session_max_age) {
      EXPECT_THAT(session, HasSubstr(c.session_age_text));
      EXPECT_THAT(session, HasSubstr("; Expires="));
    } else {
      EXPECT_THAT(session, Not(HasSubstr("Max-Age")));
      EXPECT_THAT(session, Not(HasSubstr("Expires")));
    }
  }
}

TEST_F(CsrfLayers, ASecondVisitKeepsTheSessionAndRemasksTheToken) {
  auto c = configFor(Mode::Proxy);
  visit(c);
  auto r = request("GET", "/");
  r.headers.add("Cookie", kSession + "=" + session_);
  auto w = run(c, r);
  // A session cookie that is accepted is not sent again; the token cookie is renewed on this visit
  // all the same.
  EXPECT_FALSE(cookieLine(w.sent_headers, kSession));
  std::string again = cookieValue(cookieLine(w.sent_headers, "csrf_token").value());
  EXPECT_NE(again, masked_);
  // The two masked values differ as text but must unmask to the same token, so a page loaded
  // earlier keeps working.
  EXPECT_EQ(middleware::csrf::unmaskToken(again), middleware::csrf::unmaskToken(masked_));
}

TEST_F(CsrfLayers, ReasonsInEachMode) {
  struct Case {
    const char* name;
    const char* origin;   // nullptr: none
    const char* referer;  // nullptr: none
    bool with_token;
    const char* proxy_and_tls;  // nullptr: passes
    const char* plaintext;
  };
  // The source of the request is judged before the token: a wrong origin without a token reports
  // the origin. Without an Origin, the https modes require an https Referer for the same host,
  // while plaintext mode passes all four such rows. Origin is still checked in plaintext mode, and
  // its scheme counts, so the https form of the same host is refused there.
  const Case cases[] = {
      {"https same origin", "https://ui.example.com", nullptr, true, nullptr, "origin invalid"},
      {"http same origin", "http://ui.example.com", nullptr, true, "origin invalid", nullptr},
      {"other origin", "https://evil.example", nullptr, true, "origin invalid", "origin invalid"},
      {"unparsable origin", "https://ui.example.com:x", nullptr, true, "origin invalid", "origin invalid"},
      {"neither origin nor referer", nullptr, nullptr, true, "referer not supplied", nullptr},
      {"http referer", nullptr, "http://ui.example.com/page", true, "referer invalid", nullptr},
      {"other referer", nullptr, "https://evil.example/page", true, "referer invalid", nullptr},
      {"https referer", nullptr, "https://ui.example.com/page", true, nullptr, nullptr},
      {"no token", "https://ui.example.com", nullptr, false, "CSRF token not found in request",
       "origin invalid"},
      {"no token, plaintext origin", "http://ui.example.com", nullptr, false, "origin invalid",
       "CSRF token not found in request"},
  };
  for (Mode mode : {Mode::Proxy, Mode::OwnTLS, Mode::Plaintext}) {
    auto c = configFor(mode);
    // One visit per mode supplies the cookie and token for the whole table, so a row differs from
    // the others only in the headers it adds.
    visit(c);
    for (const auto& k : cases) {
      SCOPED_TRACE(modeName(mode) + ": " + k.name);
      auto r = request("POST");
      r.headers.add("Cookie", kSession + "=" + session_);
      if (k.origin != nullptr) r.headers.add("Origin", k.origin);
      if (k.referer != nullptr) r.headers.add("Referer", k.referer);
      if (k.with_token) r.headers.add("X-CSRF-Token", masked_);
      auto w = run(c, r);
      const char* reason = mode == Mode::Plaintext ? k.plaintext : k.proxy_and_tls;
      if (reason == nullptr) {
        EXPECT_TRUE(inner_called_);
        EXPECT_EQ(w.status(), 200);
        // The remaining checks describe a refusal and do not apply to a row that passes.
        continue;
      }
      EXPECT_FALSE(inner_called_);
      EXPECT_EQ(w.status(), 403);
      EXPECT_EQ(w.body, "Forbidden - " + std::string(reason) + "\n");
      EXPECT_EQ(w.sent_headers.get("Content-Type"), "text/plain; charset=utf-8");
      // A refusal carries neither the Vary header nor the renewed token cookie that an accepted
      // visit receives.
      EXPECT_FALSE(w.sent_headers.has("Vary"));
      EXPECT_FALSE(cookieLine(w.sent_headers, "csrf_token"));
    }
  }
}

TEST_F(CsrfLayers, TokenFromAnotherKeyIsInvalidAndTheRefusalIssuesANewSession) {
  auto before = configFor(Mode::Proxy);
  visit(before);
  auto after = before;
  // Only the secret changes. The origin is right and a token is sent, so the refusal can be put
  // down to the key alone.
  after.CSRFSecret = "a different key after a restart!";
  auto r = request("POST");
  r.headers.add("Cookie", kSession + "=" + session_);
  r.headers.add("Origin", "https://ui.example.com");
  r.headers.add("X-CSRF-Token", masked_);
  auto w = run(after, r);
  EXPECT_EQ(w.body, "Forbidden - CSRF token invalid\n");
  auto fresh = cookieLine(w.sent_headers, kSession);
  // The old session cookie does not verify under the new key, so the refused response itself
  // brings a replacement and a reload can start afresh.
  ASSERT_TRUE(fresh);
  EXPECT_NE(cookieValue(*fresh), session_);
}

TEST_F(CsrfLayers, ExcludedPathsPassUntouched) {
  for (Mode mode : {Mode::Proxy, Mode::Plaintext}) {
    auto c = configFor(mode);
    c.BrowserSecExcl = {"/api/v1/webhook"};
    auto r = request("POST", "/api/v1/webhook");
    // This origin, with no cookie or token beside it, would be refused on other paths, so success
    // shows that the checks were skipped.
    r.headers.add("Origin", "https://evil.example");
    auto w = run(c, r);
    EXPECT_TRUE(inner_called_);
    EXPECT_FALSE(inner_marked_) << "an excluded request is not marked";
    EXPECT_EQ(w.status(), 200);
    EXPECT_FALSE(w.sent_headers.has("Set-Cookie"));
    EXPECT_FALSE(w.sent_headers.has("Vary"));

    // Exact match only.
    auto near = request("POST", "/api/v1/webhook/");
    // The trailing slash takes the path out of the exclusion. This request has no token, so it is
    // refused in both modes, although with different reasons.
    auto w2 = run(c, near);
    EXPECT_FALSE(inner_called_);
    EXPECT_EQ(w2.status(), 403);
  }
}

// Runs the cookie layer without CSRFWrapper around it, so nothing has put a masked token on the
// request and the cookie value is empty. A lifetime of 0 drops Max-Age and plaintext mode drops
// Secure, which leaves the short line compared below.
TEST_F(CsrfLayers, CsrfCookieAloneUsesTheRequestsMaskedToken) {
  auto c = configFor(Mode::Plaintext);
  c.CSRFCookieMaxAge = 0;
  bool called = false;
  // This handler writes no response, so the test reads the writer's pending headers and not
  // sent_headers.
  http::Handler next = [&](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> {
    called = true;
    co_return;
  };
  auto r = request("GET");
  FakeResponseWriter w;
  test::runHandler(CSRFCookie(c, next), w, r);
  EXPECT_TRUE(called);
  EXPECT_EQ(w.headers().values("Set-Cookie"), std::vector<std::string_view>{"csrf_token=; Path=/; SameSite=Strict"});
}

}  // namespace
}  // namespace zk::handlers
