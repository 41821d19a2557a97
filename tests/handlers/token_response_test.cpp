#include "handlers/token_response.hpp"

#include <gtest/gtest.h>

namespace zk::handlers {
namespace {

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

TEST(TokenResponse, DecodeFailures) {
  for (const char* body : {"", "   ", "not json", "[1]", "\"text\"", R"({"accessToken":5})",
                           R"({"accessExpire":1.5})", R"({"accessExpire":"1"})", R"({"mfaRequired":"true"})",
                           R"({"accessExpire":9223372036854775808})", "{\"a\":1} trailing"}) {
    EXPECT_FALSE(decodeTokenResponse(body).ok()) << body;
  }
  EXPECT_EQ(decodeTokenResponse("").error().message(), "EOF");
}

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

TEST(MaskSecrets, HidesTokensAndMfaSecrets) {
  EXPECT_EQ(maskSecrets(R"({"accessToken":"a\"b","refreshToken" : "r","AccessExpire":1,"mfaSetupOtpauthUrl":)"
                        R"("otpauth://totp/x?secret=S","mfaSetupURL":"u","loginURL":"l"})"),
            R"({"accessToken":"***","refreshToken" : "***","AccessExpire":1,"mfaSetupOtpauthUrl":"***",)"
            R"("mfaSetupURL":"***","loginURL":"l"})");
  EXPECT_EQ(maskSecrets(R"({"ACCESSTOKEN":"x"})"), R"({"ACCESSTOKEN":"***"})");
}

}  // namespace
}  // namespace zk::handlers
