// Token answers of the API that are huge, oddly spelled, broken or of the
// wrong type, through the running binary: the server keeps serving, answers
// as for any other undecodable answer, and its log never shows a token or an
// identity provider's code.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "canned_api.hpp"
#include "running_server.hpp"

namespace zk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// call() sends this with the login flow only, since the other two flows carry no credentials
// header.
const std::string kBasicAdmin = "Basic YWRtaW46YWRtaW4=";
// The line break at the end belongs to the answer, because the tests compare the whole body with
// it.
const std::string kServerFailure = "{\"error\":\"Internal server error\"}\n";
constexpr std::size_t kMiB = 1024 * 1024;

// `size` characters of a token alphabet, different for every `seed`.
std::string tokenText(std::size_t size, unsigned seed) {
  // There are exactly 64 symbols (26 + 26 + 10 + 2), so the remainder below reaches each of them
  // and stops short of the terminating zero. None needs escaping in JSON or ends a cookie value,
  // so a token can be pasted into a body and compared unchanged with the cookie.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The standard fixes the sequence of this generator, so a seed gives the same token on every
  // run.
  std::mt19937 random(seed);
  std::string out(size, 'x');
  for (char& c : out) c = kAlphabet[random() % 64];
  return out;
}

// Whether any 24-character piece of `secret` (taken every 997 characters,
// and its start) appears in `text`.
bool showsPartOf(const std::string& text, const std::string& secret) {
  // A token of one mebibyte yields 1052 pieces, which keeps the search affordable. A secret of 40
  // or 48 characters is judged by its first 24 only, and one shorter than 24 has no piece at all
  // and gives false. Adding 24 on the left avoids an unsigned underflow for such short secrets.
  for (std::size_t at = 0; at + 24 <= secret.size(); at += 997) {
    if (text.find(secret.substr(at, 24)) != std::string::npos) return true;
  }
  return false;
}

std::string cookieValue(const RawResponse& r, const std::string& name) {
  for (const auto& c : r.headerValues("Set-Cookie")) {
    // For "zk-at=abc; Path=/" the semicolon is at 9, so 9 - 5 - 1 leaves the 3 characters "abc".
    // Without a semicolon the length stays huge and substr takes the rest of the line.
    if (c.rfind(name + "=", 0) == 0) return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
  }
  // A missing cookie is thus told apart from one with an empty value, and it cannot equal a token,
  // whose alphabet has no angle brackets.
  return "<absent>";
}

// One token-answering endpoint of the API, and how the browser calls it.
struct Flow {
  const char* name;
  const char* method;
  const char* target;  // as the browser sends it
  const char* path;    // as the API receives it
  int status;          // the browser's answer on success
  // Both prefixes end in a blank and the log puts another between two values, hence the two blanks
  // in the expected lines.
  const char* debug_prefix;
  const char* error_prefix;
};

// The order matters: tests use entry 0 as login and entry 1 as refresh.
const Flow kFlows[] = {
    {"login", "POST", "/api/v1/auth/login", "/api/v1/auth/login", 200, "Resp login: ", "Error at login: "},
    {"refresh", "POST", "/api/v1/auth/refresh", "/api/v1/auth/refresh", 200, "Resp refresh: ", "Error at refresh: "},
    {"idp", "GET", "/api/v1/orgs/_ID_/callback?code=c&state=s", "/api/v1/orgs/_ID_/callback", 302,
     "Resp IDP Callback: ", "Error at IDP Callback: "},
};

// Holds the canned API and the static directory for one test. The running server is a local of the
// test body, so it is gone before the API and the directory it was started with.
class TokenSecrets : public ::testing::Test {
 protected:
  // Gives the server a page to return for "/", which expectServing asks for.
  void SetUp() override { www_.write("index.html", "<!doctype html>\n"); }

  // Starts the binary against the canned API, with `more` appended after the common arguments.
  // CSRF checks are off because call() sends its POST requests without a CSRF token.
  std::unique_ptr<RunningServer> start(const std::string& level, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-no-tls", "-csrf=false", "-api-hosts", api_.url(), "-app-static-path",
                                     www_.path(), "-app-log-level", level};
    args.insert(args.end(), more.begin(), more.end());
    auto server = std::make_unique<RunningServer>(args);
    // This has to be an EXPECT, as the ASSERT macros return without a value and do not compile in
    // a function that returns one.
    EXPECT_TRUE(server->listening());
    return server;
  }

  // The browser's call of `flow` after the API was told to answer `body`.
  RawResponse call(RunningServer& server, const Flow& flow, const std::string& body, int api_status = 200) {
    // The answer must be in place before the request goes out, or the API would still give the one
    // from the previous call.
    api_.answer(flow.path, api_status, body);
    HeaderList headers;
    // The view makes this a comparison of text; two plain char pointers would be compared by
    // address.
    if (std::string_view(flow.name) == "login") headers.emplace_back("Authorization", kBasicAdmin);
    if (std::string_view(flow.name) == "refresh") headers.emplace_back("Cookie", "zk-rt=old");
    RawHttpClient client(server.address(), std::chrono::seconds(20));
    return client.roundTrip(buildRequest(flow.method, flow.target, headers));
  }

  // The server still answers (a crash would end the connection instead).
  static void expectServing(RunningServer& server) { EXPECT_EQ(server.get("/").status, 200); }

  CannedApi api_;
  TempDir www_;
};

TEST_F(TokenSecrets, TokensOfOneMebibyteAtEveryLogLevel) {
  const std::string access = tokenText(kMiB, 1);
  const std::string refresh = tokenText(kMiB, 2);
  // The first 24 characters of this URL are just its scheme and host, so showsPartOf also reports
  // a log that masks the query but still names the host.
  const std::string setup_url = "https://idp.example.test/setup?t=" + tokenText(kMiB, 3);
  const std::string otpauth = "otpauth://totp/zentrik?secret=" + tokenText(kMiB, 4);
  const std::string tokens = R"({"accessToken":")" + access + R"(","refreshToken":")" + refresh +
                             R"(","accessExpire":4102444800,"refreshExpire":4102448400})";
  const std::string mfa = R"({"mfaSetupRequired":true,"mfaSetupURL":")" + setup_url + R"(","mfaSetupOtpauthUrl":")" +
                          otpauth + R"("})";
  // Both levels get the same calls: debug must write the bodies masked, info must not write them
  // at all.
  for (const char* level : {"debug", "info"}) {
    SCOPED_TRACE(level);
    auto server = start(level);
    for (const auto& flow : kFlows) {
      SCOPED_TRACE(flow.name);
      auto r = call(*server, flow, tokens);
      EXPECT_EQ(r.status, flow.status);
      // A failing EXPECT_EQ would print both strings of one mebibyte, so only the result of the
      // comparison is given to the macro.
      EXPECT_TRUE(cookieValue(r, "zk-at") == access);
      EXPECT_TRUE(cookieValue(r, "zk-rt") == refresh);
    }
    // The MFA secrets travel in the relayed body.
    auto setup = call(*server, kFlows[0], mfa);
    EXPECT_EQ(setup.status, 200);
    // Masking is for the log alone: the browser must receive both MFA values complete and
    // unchanged.
    EXPECT_NE(setup.body.find(setup_url), std::string::npos);
    EXPECT_NE(setup.body.find(otpauth), std::string::npos);
    expectServing(*server);

    // The output is read after all answers have arrived, so it covers the three flows and the MFA
    // call together.
    std::string log = server->process().output();
    for (const auto* secret : {&access, &refresh, &setup_url, &otpauth}) EXPECT_FALSE(showsPartOf(log, *secret));
    if (std::string_view(level) == "debug") {
      EXPECT_THAT(log, HasSubstr(R"(DEBUG: Resp login:  {"accessToken":"***","refreshToken":"***",)"));
      EXPECT_THAT(log, HasSubstr(R"(DEBUG: Resp refresh:  {"accessToken":"***","refreshToken":"***",)"));
      EXPECT_THAT(log, HasSubstr(R"(DEBUG: Resp IDP Callback:  {"accessToken":"***","refreshToken":"***",)"));
      // This line is compared up to the closing brace, whereas the three above stop after the
      // token members because the expiry members follow there.
      EXPECT_THAT(log,
                  HasSubstr(R"(Resp login:  {"mfaSetupRequired":true,"mfaSetupURL":"***","mfaSetupOtpauthUrl":"***"})"));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("Resp login: ")));
    }
  }
}

TEST_F(TokenSecrets, EscapedMemberNamesAreMaskedAsWell) {
  auto server = start("debug");
  // Raised twice per flow, so the seeds run from 11 to 16 and no flow can be confused with the
  // tokens of an earlier one in the growing log.
  unsigned seed = 10;
  for (const auto& flow : kFlows) {
    SCOPED_TRACE(flow.name);
    const std::string access = tokenText(40, ++seed);
    const std::string refresh = tokenText(40, ++seed);
    // The same object to any JSON reader as {"accessToken":...,"refreshToken":...}.
    auto r = call(*server, flow,
                  R"({"\u0061ccessToken":")" + access + R"(","refresh\u0054oken":")" + refresh +
                      R"(","ACCESS\u0045XPIRE":4102444800})");
    EXPECT_EQ(r.status, flow.status);
    EXPECT_EQ(cookieValue(r, "zk-at"), access);
    EXPECT_EQ(cookieValue(r, "zk-rt"), refresh);
    std::string log = server->process().output();
    // The names keep their escaped spelling in the log and the expiry stays readable; only the
    // token values are replaced.
    EXPECT_THAT(log, HasSubstr(std::string(flow.debug_prefix) + " " + R"({"\u0061ccessToken":"***",)" +
                               R"("refresh\u0054oken":"***","ACCESS\u0045XPIRE":4102444800})"));
    EXPECT_FALSE(showsPartOf(log, access));
    EXPECT_FALSE(showsPartOf(log, refresh));
  }
}

TEST_F(TokenSecrets, UnparsableAnswersShowNoTokenText) {
  auto server = start("debug");
  // The body sent is before + token + after. The token itself is random, so the fixed "eyJ" in
  // front of it is not part of what is searched for in the log.
  struct Case {
    const char* name;
    std::string before;  // the body up to the token
    std::string after;   // and after it
  };
  // Each body breaks at a different place: inside the token, right after it, in a later name, or
  // before it. The overflow case is well formed, but 1e999 is beyond the range of a double. The
  // first case uses an ordinary literal because a raw one would not turn \x01 into a byte; the "r"
  // that follows ends the hex escape.
  const Case cases[] = {
      {"control character", R"({"accessToken":"eyJ)", "\x01rest\"}"},
      {"unclosed string", R"({"accessToken":"eyJ)", ""},
      {"bad escape", R"({"accessToken":"eyJ)", R"(\qrest"})"},
      {"truncated", R"({"refreshExpire":1,"refreshToken":"eyJ)", R"(","accessTo)"},
      {"no colon", R"({"accessToken" "eyJ)", R"("})"},
      {"bare word", R"({"accessToken":eyJ)", "}"},
      {"overflow", R"({"accessExpire":1e999,"accessToken":"eyJ)", R"("})"},
  };
  unsigned seed = 20;
  for (const auto& flow : kFlows) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(flow.name) + ": " + c.name);
      // The log keeps growing over the cases, so each one needs a token of its own for the check
      // below to speak about this answer.
      const std::string token = tokenText(48, ++seed);
      auto r = call(*server, flow, c.before + token + c.after);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, kServerFailure);
      // No cookie may come from the part of the body that was readable before the error.
      EXPECT_TRUE(r.headerValues("Set-Cookie").empty());
      std::string log = server->process().output();
      EXPECT_FALSE(showsPartOf(log, token));
      EXPECT_THAT(log, HasSubstr(flow.debug_prefix));
    }
    std::string log = server->process().output();
    EXPECT_THAT(log, HasSubstr(std::string("ERROR: ") + flow.error_prefix + " invalid JSON at byte "));
  }
  // A failed refresh shows its body too.
  const std::string token = tokenText(48, 99);
  // The body stops right after the token, with neither closing quote nor brace, so it cannot be
  // parsed.
  auto failed = call(*server, kFlows[1], R"({"error":"expired","refreshToken":")" + token, 401);
  EXPECT_EQ(failed.status, 401);
  std::string log = server->process().output();
  // In a body that does not parse, each string is masked, names included, since nothing tells
  // which one is a token. The four strings here become four "***", and the unfinished last one
  // gets a closing quote.
  EXPECT_THAT(log, HasSubstr(R"(Error resp refresh:  {"***":"***","***":"***")"));
  EXPECT_FALSE(showsPartOf(log, token));
  EXPECT_THAT(log, HasSubstr("ERROR: Failed to decode json for login invalid JSON at byte "));
  expectServing(*server);
}

TEST_F(TokenSecrets, NumbersOfTheWrongKindAreDecodeFailures) {
  // At info level the log adds no caller suffix, which is why the expected lines below can end
  // directly in a line break.
  auto server = start("info");
  struct Case {
    std::string expiry;
    bool accepted;
  };
  // Expiries must be integers that fit 64 signed bits: 9223372036854775807 is accepted and the
  // next number is not. A fraction is refused even when it is zero, as in 4102444800.0, and so is
  // a number in quotes. Negative values and null are accepted.
  const Case cases[] = {
      {"1e999", false}, {"-1e999", false}, {"1E400", false},   {"\"4102444800\"", false},
      {"1.5", false},   {"4102444800.0", false}, {"9223372036854775808", false}, {"[1]", false},
      {"{}", false},    {"true", false},  {"null", true},     {"-5", true},
      {"-9223372036854775808", true},     {"9223372036854775807", true},
  };
  for (const auto& flow : kFlows) {
    for (const auto& c : cases) {
      // Each value is tried in either member while the other one is absent, so the accepted cases
      // also show that an expiry may be missing.
      for (const char* member : {"accessExpire", "refreshExpire"}) {
        SCOPED_TRACE(std::string(flow.name) + " " + member + ": " + c.expiry);
        auto r = call(*server, flow,
                      std::string(R"({"accessToken":"at","refreshToken":"rt",")") + member + "\":" + c.expiry + "}");
        if (c.accepted) {
          EXPECT_EQ(r.status, flow.status);
          EXPECT_EQ(cookieValue(r, "zk-at"), "at");
        } else {
          EXPECT_EQ(r.status, 500);
          EXPECT_EQ(r.body, kServerFailure);
          EXPECT_EQ(r.header("Content-Type"), "application/json");
          EXPECT_TRUE(r.headerValues("Set-Cookie").empty());
        }
      }
    }
    EXPECT_THAT(server->process().output(), HasSubstr(std::string("ERROR: ") + flow.error_prefix));
  }
  std::string log = server->process().output();
  // Two stages refuse numbers with different messages. 1e999 already fails while the text is
  // parsed, which reports a byte position; 1.5 parses but does not fit the integer field, which
  // names the field instead.
  EXPECT_THAT(log, HasSubstr("ERROR: Error at login:  invalid JSON at byte "));
  EXPECT_THAT(log, HasSubstr(": number out of range\n"));
  EXPECT_THAT(log, HasSubstr("ERROR: Error at refresh:  json: cannot unmarshal number 1.5 into field "
                             "tokenResponse.AccessExpire of type int64\n"));
  EXPECT_THAT(log, HasSubstr("ERROR: Error at IDP Callback:  json: cannot unmarshal string into field "
                             "tokenResponse.RefreshExpire of type int64\n"));
  expectServing(*server);
}

// The query is masked wherever a log line names the target: in the request log, in the proxy's
// debug line and in the error line for an unreachable API.
TEST_F(TokenSecrets, IdentityProviderCodeAndStateAreMaskedInTheLog) {
  // The extra flag turns on the "Incoming request" line, which is checked apart from the debug
  // line of the proxy.
  auto server = start("debug", {"-app-request-log"});
  api_.answer("/api/v1/orgs/_ID_/callback", 400, R"({"error":"Invalid code or state"})");
  const std::string target = "/api/v1/orgs/_ID_/callback?code=c0de-4f9a1&state=st4te-77b2e";
  // A name written with a percent escape is the same name to the API.
  auto r = server->get(target + "&%73tate=st4te-77b2e", {{"Host", "ui.example.test"}});
  EXPECT_EQ(r.status, 400);
  // The API itself gets the real values.
  auto targets = api_.targets();
  // Calling back() on an empty vector is undefined, so the test has to stop here if the API saw no
  // request.
  ASSERT_FALSE(targets.empty());
  EXPECT_THAT(targets.back(), HasSubstr("code=c0de-4f9a1"));
  EXPECT_THAT(targets.back(), HasSubstr("state=st4te-77b2e"));
  std::string log = server->process().output();
  // The name is matched in its decoded form but printed as it was written. The blank after the
  // last "***" shows that no rest of the value follows.
  EXPECT_THAT(log, HasSubstr("INFO: Incoming request: GET ui.example.test/api/v1/orgs/_ID_/callback"
                             "?code=***&state=***&%73tate=*** "));
  EXPECT_THAT(log, HasSubstr("DEBUG: Proxy start for:  GET " + api_.url() +
                             "/api/v1/orgs/_ID_/callback?code=***&state=***&%73tate=***"));

  // With the API unreachable, the error line names the target masked.
  StaticDir www;
  // Nothing is expected to listen on port 1 of the loopback address, so the connection to the API
  // fails.
  RunningServer down({"-no-tls", "-csrf=false", "-api-hosts", "http://127.0.0.1:1", "-app-static-path", www.path()});
  ASSERT_TRUE(down.listening());
  EXPECT_EQ(down.get(target).status, 500);
  // Stops the test if the error line never comes, because the Not checks below would also hold for
  // an empty log.
  ASSERT_TRUE(down.process().waitForOutput("ERROR: Cannot perform request for: "));
  std::string down_log = down.process().output();
  // In this line the path is percent-encoded and the parameters follow after "&" instead of "?",
  // and they must be masked in that form too.
  EXPECT_THAT(down_log, HasSubstr("%2Fcallback&code=***&state=*** "));
  for (const auto* shown : {&log, &down_log}) {
    EXPECT_THAT(*shown, Not(HasSubstr("c0de-4f9a1")));
    EXPECT_THAT(*shown, Not(HasSubstr("st4te-77b2e")));
  }
}

}  // namespace
}  // namespace zk::test
