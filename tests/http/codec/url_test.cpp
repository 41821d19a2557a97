#include "http/codec/url.hpp"

#include <gtest/gtest.h>

namespace zk::http {
namespace {

TEST(ParseUrl, Parts) {
  struct Case { const char* text; const char* scheme; const char* host; const char* path; const char* query; };
  const Case cases[] = {
      {"https://ui.example.com", "https", "ui.example.com", "", ""},
      {"HTTPS://UI.Example.com:8443/a%20b?x=1&y#frag", "https", "UI.Example.com:8443", "/a b", "x=1&y"},
      {"http://[::1]:8080/", "http", "[::1]:8080", "/", ""},
      {"http://user:pw@host/p", "http", "host", "/p", ""},
      {"http://host:/p", "http", "host:", "/p", ""},
      {"/relative/page?q", "", "", "/relative/page", "q"},
      {"//other.example/x", "", "other.example", "/x", ""},
      {"null", "", "", "null", ""},
      {"ftp://files.example", "ftp", "files.example", "", ""},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->raw_query, c.query) << c.text;
  }
}

TEST(ParseUrl, OpaqueAndUserinfo) {
  auto mail = parseUrl("mailto:someone@example.com");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->opaque, "someone@example.com");
  EXPECT_EQ(mail->host, "");
  auto user = parseUrl("https://u:p@h");
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->has_userinfo);
  EXPECT_EQ(user->userinfo, "u:p");
}

TEST(ParseUrl, RefusesMalformedText) {
  for (const char* bad : {
           "https://host/%zz",       // bad escape in the path
           "https://ho st/",         // blank in the host
           "https://host:12a/",      // port not all digits
           "https://[::1/",          // unclosed IPv6 literal
           "https://[::1]x/",        // junk after the literal
           "https://host/\x01",      // control byte
           "https://host/\x7f",
           ":no-scheme",             // nothing before ":"
           "a:b/c:d#%zz",            // bad escape in the fragment
           "1a:b",                   // a digit cannot start a scheme: a first segment with ":"
           "https://us er@host/",    // blank in the userinfo
           "https://host%2/",
       }) {
    EXPECT_FALSE(parseUrl(bad).has_value()) << bad;
  }
}

TEST(ParseUrl, EmptyTextForms) {
  for (const char* empty : {"", "#"}) {
    auto url = parseUrl(empty);
    ASSERT_TRUE(url) << empty;
    EXPECT_TRUE(url->empty()) << empty;
  }
  for (const char* not_empty : {"?", "//@", "a", "#x", "https:"}) {
    auto url = parseUrl(not_empty);
    ASSERT_TRUE(url) << not_empty;
    EXPECT_FALSE(url->empty()) << not_empty;
  }
}

// The API handler checks the URL it calls with splitUrl: it must refuse
// exactly what parseUrl refuses, and give the parts as written.
TEST(SplitUrl, RefusesWhatParseUrlRefusesAndKeepsThePartsAsWritten) {
  for (const char* text : {"https://host/%zz", "https://ho st/", "https://host:12a/", "https://[::1/", ":no-scheme",
                           "a:b/c:d#%zz", "1a:b", "https://host/\x01", "https://host%2/", "mailto:x#%zz",
                           "HTTP://Api.Example:8080/v1/a%2Fb?x=%zz#f%20g", "http://h", "", "#", "//@", "null",
                           "http://u:p@h/p", "/p?q"}) {
    EXPECT_EQ(splitUrl(text).has_value(), parseUrl(text).has_value()) << text;
  }
  const auto parts = splitUrl("HTTP://u@Api.Example:8080/v1/a%2Fb?x=%zz#f%20g");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "HTTP");
  EXPECT_EQ(parts->userinfo, "u");
  EXPECT_EQ(parts->host, "Api.Example:8080");
  EXPECT_EQ(parts->raw_path, "/v1/a%2Fb");
  EXPECT_EQ(parts->raw_query, "x=%zz");
  EXPECT_EQ(parts->raw_fragment, "f%20g");
}

TEST(PercentDecode, Cases) {
  EXPECT_EQ(percentDecode("a%20b%2Fc%2f"), "a b/c/");
  EXPECT_EQ(percentDecode("a+b"), "a+b");
  EXPECT_EQ(percentDecode("a+b", true), "a b");
  EXPECT_EQ(percentDecode("%00"), std::string(1, '\0'));
  for (const char* bad : {"%", "%2", "%zz", "a%g0"}) EXPECT_FALSE(percentDecode(bad)) << bad;
  // Into storage in use: what was there before goes, escapes or none.
  std::string out = "left over from before";
  EXPECT_TRUE(percentDecodeInto("a+b%21", out, true));
  EXPECT_EQ(out, "a b!");
  EXPECT_TRUE(percentDecodeInto("ab", out));
  EXPECT_EQ(out, "ab");
}

}  // namespace
}  // namespace zk::http
