/*
 * Checks two maskers that replace secret values with ***: one for JSON bodies, one for the code
 * and state parameters of URLs in any text. Each table pairs an input with its exact output, so it
 * fixes what must stay unchanged as well as what is hidden. JSON that parses loses only its secret
 * values, while JSON that does not parse loses the text of its strings, names included.
 */
#include "handlers/secret_mask.hpp"

#include <gtest/gtest.h>

namespace zk::handlers {
namespace {

// The escaped quote in a\"b does not end the token, and the space before a colon survives.
// loginURL is not a secret member, so its plain value stays.
TEST(MaskSecrets, HidesTokensAndMfaSecrets) {
  EXPECT_EQ(maskSecrets(R"({"accessToken":"a\"b","refreshToken" : "r","AccessExpire":1,"mfaSetupOtpauthUrl":)"
                        R"("otpauth://totp/x?secret=S","mfaSetupURL":"u","loginURL":"l"})"),
            R"({"accessToken":"***","refreshToken" : "***","AccessExpire":1,"mfaSetupOtpauthUrl":"***",)"
            R"("mfaSetupURL":"***","loginURL":"l"})");
  EXPECT_EQ(maskSecrets(R"({"ACCESSTOKEN":"x"})"), R"({"ACCESSTOKEN":"***"})");
}

TEST(MaskSecrets, NamesCountAsJsonReadsThem) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"({"\u0061ccessToken":"T1","refresh\u0054oken":"T2"})",
       R"({"\u0061ccessToken":"***","refresh\u0054oken":"***"})"},
      {R"({"\u0041\u0043\u0043\u0045\u0053\u0053\u0054\u004F\u004B\u0045\u004E":"T"})",
       R"({"\u0041\u0043\u0043\u0045\u0053\u0053\u0054\u004F\u004B\u0045\u004E":"***"})"},
      {R"({"mfa\/SetupURL":"T","mfaSetup\u0055RL":"T"})", R"({"mfa\/SetupURL":"T","mfaSetup\u0055RL":"***"})"},
      // The long s and the Kelvin sign, which some decoders fold onto s and k.
      {"{\"mfa\xC5\xBF" "etupURL\":\"T\",\"refreshTo\\u212Aen\":\"T\"}",
       "{\"mfa\xC5\xBF" "etupURL\":\"***\",\"refreshTo\\u212Aen\":\"***\"}"},
      // Any value of a secret member, at any depth.
      {R"({"user":{"accessToken":"T"},"accessToken":{"a":["T"]},"refreshToken":12})",
       R"({"user":{"accessToken":"***"},"accessToken":"***","refreshToken":"***"})"},
      {R"([{"accessToken":"T"},"accessToken"])", R"([{"accessToken":"***"},"accessToken"])"},
      // Other members and string values that only look like names stay.
      {R"({"note":"accessToken","accessTokenX":"v","loginURL":"l"})",
       R"({"note":"accessToken","accessTokenX":"v","loginURL":"l"})"},
      {" {\n \"accessToken\" :\t\"T\" } ", " {\n \"accessToken\" :\t\"***\" } "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskSecrets(c.in), c.out) << c.in;
}

TEST(MaskSecrets, BodiesThatDoNotParseShowNoText) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Without a parse, no string can be told to be a harmless name, so each becomes "***", and one
  // that never closes still gets a closing quote. Numbers, true, null and punctuation stay, while
  // other runs of text shrink to a single ***. The body with 1e999 belongs here because that
  // number is out of range, although its syntax is fine.
  const Case cases[] = {
      {R"({"accessToken":"SECRET)", R"({"***":"***")"},
      {R"({"accessToken":"SE\qCRET"})", R"({"***":"***"})"},
      {"{\"accessToken\":\"SE\x01" "CRET\"}", R"({"***":"***"})"},
      {R"({"accessToken":"SECRET","refreshTo)", R"({"***":"***","***")"},
      {R"({"accessToken" "SECRET"})", R"({"***" "***"})"},
      {R"({"accessToken":SECRET})", R"({"***":***})"},
      {R"({"accessExpire":1e999,"accessToken":"SECRET","ok":true,"n":null,"f":-0.5e+3})",
       R"({"***":1e999,"***":"***","***":true,"***":null,"***":-0.5e+3})"},
      {R"({"accessToken":"a\"SECRET"x"})", R"({"***":"***"***"***")"},
      {"<html>SECRET</html>", "***"},
      {"\xFF{\"accessToken\":\"SECRET\"}", R"(***{"***":"***"})"},
  };
  // The second check guards the table itself: an expected text that still held SECRET would
  // satisfy the first.
  for (const auto& c : cases) {
    EXPECT_EQ(maskSecrets(c.in), c.out) << c.in;
    EXPECT_EQ(maskSecrets(c.in).find("SECRET"), std::string::npos) << c.in;
  }
}

// Tokens of 1 MiB must be masked whole, closed or not. The deep body nests 1,048,576 arrays, where
// one recursive call per bracket could exhaust the stack. It holds no strings and comes back
// unchanged, but as the value of accessToken the whole nest becomes one ***.
TEST(MaskSecrets, LargeAndDeepBodies) {
  std::string token(1024 * 1024, 'T');
  EXPECT_EQ(maskSecrets(R"({"accessToken":")" + token + R"(","refreshToken":")" + token + R"("})"),
            R"({"accessToken":"***","refreshToken":"***"})");
  EXPECT_EQ(maskSecrets(R"({"accessToken":")" + token), R"({"***":"***")");
  std::string deep = std::string(1024 * 1024, '[') + std::string(1024 * 1024, ']');
  EXPECT_EQ(maskSecrets(deep), deep);
  EXPECT_EQ(maskSecrets(R"({"accessToken":)" + deep + "}"), R"({"accessToken":"***"})");
}

// A login answer that sends the browser to an identity provider carries its
// state in a URL; the values are read decoded, so escapes hide nothing.
TEST(MaskSecrets, IdentityProviderValuesInUrls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"({"loginURL":"http://idp.test/authorize?callback=http%3A%2F%2Fh%2Fcb&state=SECRET"})",
       R"({"loginURL":"http://idp.test/authorize?callback=http%3A%2F%2Fh%2Fcb\u0026state=***"})"},
      {R"({"loginURL":"http://idp.test/authorize?x=1\u0026state=SECRET"})",
       R"({"loginURL":"http://idp.test/authorize?x=1\u0026state=***"})"},
      {R"({"loginURL":"http://idp.test/authorize?st\u0061te\u003dSECRET"})",
       R"({"loginURL":"http://idp.test/authorize?state=***"})"},
      {R"({"next":["http://h/cb?code=SECRET"],"accessToken":"SECRET"})",
       R"({"next":["http://h/cb?code=***"],"accessToken":"***"})"},
      // Values without such a parameter keep their spelling, escapes and all.
      {R"({"loginURL":"http://idp.test/a?x=1\u0026y=2","note":"a\"b=c"})",
       R"({"loginURL":"http://idp.test/a?x=1\u0026y=2","note":"a\"b=c"})"},
      {R"({"url":"http://h/code=1/state=2","?code=":"name"})", R"({"url":"http://h/code=1/state=2","?code=":"name"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maskSecrets(c.in), c.out) << c.in;
    EXPECT_EQ(maskSecrets(c.in).find("SECRET"), std::string::npos) << c.in;
  }
}

TEST(MaskQuerySecrets, CodeAndStateValues) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Parameter names are compared whole, percent-decoded and in any case, so %63ode and CODE match
  // but codex does not. A plus reads as a space, which makes st+ate another name. A name without =
  // has no value to hide, while an empty value still becomes ***. The value stops at &, # or a
  // quote, so the text around a URL survives.
  const Case cases[] = {
      {"/api/v1/orgs/_ID_/callback?code=c0de&state=st4te", "/api/v1/orgs/_ID_/callback?code=***&state=***"},
      {"/cb?state=s&x=1&code=c#code=frag", "/cb?state=***&x=1&code=***#code=frag"},
      {"/cb?%63ode=c&CODE=d&st%61te=s&st+ate=t", "/cb?%63ode=***&CODE=***&st%61te=***&st+ate=t"},
      {"/cb?codex=1&xcode=2&code&state", "/cb?codex=1&xcode=2&code&state"},
      {"/cb?code=&state=%41b", "/cb?code=***&state=***"},
      {"/path/code=1/state=2", "/path/code=1/state=2"},
      {"http://api.test/cb?callback=http%3A%2F%2Fh%2Fcb&code=c&state=s",
       "http://api.test/cb?callback=http%3A%2F%2Fh%2Fcb&code=***&state=***"},
      {R"(Get "http://api.test/cb?code=abc&state=def": connection refused)",
       R"(Get "http://api.test/cb?code=***&state=***": connection refused)"},
      {"", ""},
      {"?", "?"},
      {"&code=", "&code=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskQuerySecrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zk::handlers
