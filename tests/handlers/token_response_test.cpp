/*
 * Checks how the API's token answer is decoded and how it is encoded again for the browser.
 * Decoding yields either a filled tokenResponse or an error whose exact message is compared,
 * because it must describe the problem without repeating token text. The encoded form leaves out
 * both tokens and all empty members.
 */
#include "handlers/token_response.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zk::handlers {
namespace {

// The unknown user object is skipped, MFASETUPURL matches in spite of its case, and null leaves
// LoginURL empty.
TEST(TokenResponse, DecodesMembersAndIgnoresUnknownOnes) {
  auto r = decodeTokenResponse(
      R"({"accessToken":"at","refreshToken":"rt","accessExpire":1700000000,"refreshExpire":1700003600,)"
      R"("user":{"name":"x"},"mfaRequired":false,"MFASETUPURL":"u","loginURL":null})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->AccessToken, "at");
  EXPECT_EQ(r->RefreshToken, "rt");
  EXPECT_EQ(r->AccessExpire, 1700000000);
  EXPECT_EQ(r->RefreshExpire, 1700003600);
  EXPECT_EQ(r->MFASetupURL, "u");
  EXPECT_EQ(r->LoginURL, "");
}

// The body must be one JSON object with nothing after it, and no type is converted: "1" is not a
// number and "true" is not a boolean. 9223372036854775808 is one more than an int64 can hold.
TEST(TokenResponse, DecodeFailures) {
  for (const char* body : {"", "   ", "not json", "[1]", "\"text\"", R"({"accessToken":5})",
                           R"({"accessExpire":1.5})", R"({"accessExpire":"1"})", R"({"mfaRequired":"true"})",
                           R"({"accessExpire":9223372036854775808})", "{\"a\":1} trailing"}) {
    EXPECT_FALSE(decodeTokenResponse(body).ok()) << body;
  }
  EXPECT_EQ(decodeTokenResponse("").error().message(), "EOF");
}

// Both tokens are set here, so their absence from the output comes from the encoder and not from
// empty fields. Members that are zero, false or empty are dropped too, down to "{}" for an empty
// struct.
TEST(TokenResponse, BrowserEncodingKeepsOrderDropsEmptiesAndTokens) {
  tokenResponse r;
  r.AccessToken = "at";
  r.RefreshToken = "rt";
  r.AccessExpire = 10;
  r.RefreshExpire = 20;
  r.MFASetupRequired = true;
  r.MFASetupURL = "https://x/?a=<b>&c";
  EXPECT_EQ(encodeForBrowser(r),
            R"({"accessExpire":10,"refreshExpire":20,"mfaSetupRequired":true,"mfaSetupURL":"https://x/?a=\u003cb\u003e\u0026c"})");
  tokenResponse mfa;
  mfa.MFARequired = true;
  EXPECT_EQ(encodeForBrowser(mfa), R"({"mfaRequired":true})");
  EXPECT_EQ(encodeForBrowser(tokenResponse{}), "{}");
}

// Valid UTF-8 such as \xC3\xA9 passes through as it is, while the stray byte \xFF turns into the
// escape for U+FFFD. U+2028 is escaped because older JavaScript reads it as a line end.
TEST(JsonString, EscapesLikeTheStandardEncoder) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xFF", R"("\ufffd")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

TEST(TokenResponse, NumbersOfTheWrongKind) {
  struct Case {
    std::string member;
    std::int64_t expected;  // when accepted
    bool accepted;
  };
  // An integer must also be spelled as one: 1700000000.0 and 1e3 are refused although their values
  // are whole. 1e999 fails even inside the ignored user member, since the whole body has to parse.
  // Both int64 limits are accepted and the numbers one beyond them are not; null leaves the field
  // at 0.
  const Case cases[] = {
      {R"("accessExpire":1e999)", 0, false},
      {R"("accessExpire":-1e999)", 0, false},
      {R"("refreshExpire":1E400)", 0, false},
      {R"("user":{"n":[1e999]})", 0, false},
      {R"("accessExpire":"1700000000")", 0, false},
      {R"("accessExpire":1700000000.0)", 0, false},
      {R"("accessExpire":1e3)", 0, false},
      {R"("refreshExpire":9223372036854775808)", 0, false},
      {R"("refreshExpire":-9223372036854775809)", 0, false},
      {R"("accessExpire":[1])", 0, false},
      {R"("accessExpire":{"a":1})", 0, false},
      {R"("accessExpire":true)", 0, false},
      {R"("accessExpire":null)", 0, true},
      {R"("accessExpire":-5)", -5, true},
      {R"("accessExpire":-9223372036854775808)", INT64_MIN, true},
      {R"("accessExpire":9223372036854775807)", INT64_MAX, true},
  };
  for (const auto& c : cases) {
    std::string body = "{" + c.member + "}";
    // The optional lets the result outlive the no-throw check. If decoding did throw, it stays
    // empty and the next assertion ends the test.
    std::optional<Result<tokenResponse>> r;
    EXPECT_NO_THROW(r.emplace(decodeTokenResponse(body))) << body;
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ok(), c.accepted) << body;
    if (r->ok()) {
      // Each accepted case sets accessExpire, so this one field is enough to compare.
      EXPECT_EQ(r->value().AccessExpire, c.expected) << body;
    }
  }
  // An unsuitable number is quoted in the message up to 32 characters: of the long one below, "1."
  // and 30 fives remain, followed by dots.
  EXPECT_EQ(decodeTokenResponse(R"({"accessExpire":1.5})").error().message(),
            "json: cannot unmarshal number 1.5 into field tokenResponse.AccessExpire of type int64");
  // The number is the API's text, on its way to the log: its length is bounded there.
  EXPECT_EQ(decodeTokenResponse(R"({"accessExpire":1.)" + std::string(1 << 20, '5') + "}").error().message(),
            "json: cannot unmarshal number 1." + std::string(30, '5') +
                "... into field tokenResponse.AccessExpire of type int64");
  // A number given for a string member is not quoted at all.
  EXPECT_EQ(decodeTokenResponse(R"({"accessToken":5})").error().message(),
            "json: cannot unmarshal number into field tokenResponse.AccessToken of type string");
  EXPECT_EQ(decodeTokenResponse("[1]").error().message(),
            "json: cannot unmarshal array into value of type tokenResponse");
}

TEST(TokenResponse, ParseErrorsNameThePlaceNotTheText) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // The position is the count of bytes before the failing one. {"accessToken":"eyJsecret has 25
  // bytes, so the control character after it is reported at 25, and the q after a backslash at 26.
  // An out-of-range number is reported at its last character: 1e999 covers positions 16 to 20.
  const Case cases[] = {
      {"{\"accessToken\":\"eyJsecret\x01\"}",
       "invalid JSON at byte 25: syntax error while parsing value - invalid string: control character U+0001 (SOH) "
       "must be escaped to \\u0001"},
      {R"({"accessToken":"eyJsecret\q"})", "invalid JSON at byte 26: syntax error while parsing value - invalid "
                                            "string: forbidden character after backslash"},
      {R"({"accessToken":"eyJsecret)", "invalid JSON at byte 25: syntax error while parsing value - invalid string: "
                                       "missing closing quote"},
      {R"({"accessToken":eyJsecret})", "invalid JSON at byte 15: syntax error while parsing value - invalid literal"},
      {R"({"accessExpire":1e999})", "invalid JSON at byte 20: number out of range"},
  };
  for (const auto& c : cases) {
    auto r = decodeTokenResponse(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.expected);
    EXPECT_EQ(r.error().message().find("eyJ"), std::string::npos);
  }
}

// accessToken and ACCESSTOKEN fill the same field, so the second one wins. A null does not count
// as a value and leaves the earlier "r" in place.
TEST(TokenResponse, LaterDuplicatesWinAndNullKeepsTheValue) {
  auto r = decodeTokenResponse(R"({"accessToken":"a","ACCESSTOKEN":"b","refreshToken":"r","refreshToken":null})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->AccessToken, "b");
  EXPECT_EQ(r->RefreshToken, "r");
}

// The cut applied to numbers in error messages does not touch values: both 1 MiB strings must come
// back whole.
TEST(TokenResponse, TokensOfOneMebibyte) {
  std::string token(1024 * 1024, 'T');
  auto r = decodeTokenResponse(R"({"accessToken":")" + token + R"(","mfaSetupURL":")" + token + R"("})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->AccessToken, token);
  EXPECT_EQ(r->MFASetupURL, token);
}

}  // namespace
}  // namespace zk::handlers
