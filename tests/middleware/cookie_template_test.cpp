/*
 * Checks that a cookie prepared once as a template gives the same text as serializing the complete
 * cookie each time. Every cookie from cookies() is combined with every entry of kValues, and
 * serializeCookie supplies the expected result, including the case where it returns nothing. A
 * separate test fixes which values count as plain.
 */
#include "middleware/cookie_template.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zk::middleware {
namespace {

// Cookies of every kind of attribute, each with values that pass unchanged
// and values that serializeCookie changes (bytes dropped, quotes added).
std::vector<http::Cookie> cookies() {
  std::vector<http::Cookie> out;
  // Each change starts from a fresh cookie with a valid name, so attributes do not carry over from
  // one entry to the next.
  auto add = [&](auto change) {
    http::Cookie c;
    c.name = "zk-csrf";
    change(c);
    out.push_back(c);
  };
  add([](http::Cookie&) {});
  add([](http::Cookie& c) {
    c.path = "/";
    c.secure = true;
    c.http_only = true;
    c.same_site = http::SameSite::Strict;
  });
  add([](http::Cookie& c) {
    c.name = "csrf_token";
    c.path = "/app;x\x01";
    c.domain = ".example.com";
    c.max_age = -5;
    c.same_site = http::SameSite::Lax;
  });
  add([](http::Cookie& c) {
    c.domain = "not a domain";
    c.expires = 1700043200;
    c.max_age = 43200;
    c.same_site = http::SameSite::None;
  });
  add([](http::Cookie& c) { c.expires = -99999999999; });  // before 1601: no Expires
  add([](http::Cookie& c) { c.name = "bad name"; });         // not written at all
  add([](http::Cookie& c) { c.name = ""; });
  return out;
}

const std::vector<std::string> kValues = {
    "",
    "QUJD+/0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ==",
    "url-safe_base64=",
    "with space",
    "with,comma",
    "quote\"semicolon;backslash\\",
    std::string("control\x01\x7f\xff", 10),
};

TEST(CookieTemplate, WritesWhatSerializeCookieWrites) {
  for (const auto& cookie : cookies()) {
    const CookieTemplate tmpl(cookie);
    for (const auto& value : kValues) {
      http::Cookie whole = cookie;
      whole.value = value;
      const auto expected = http::serializeCookie(whole);
      // Both sides are optional, so a cookie whose name is not acceptable must give no text on
      // either side.
      EXPECT_EQ(tmpl.serialize(value), expected) << cookie.name << " / " << value;

      http::Headers headers;
      // The result of add tells whether a header was added; on false the headers must stay
      // untouched.
      EXPECT_EQ(tmpl.add(headers, value), expected.has_value());
      if (expected) {
        EXPECT_EQ(headers.values("Set-Cookie"), std::vector<std::string_view>{*expected});
      } else {
        EXPECT_TRUE(headers.empty());
      }
    }
  }
}

TEST(CookieTemplate, PlainValuesAreBase64Characters) {
  EXPECT_TRUE(isPlainCookieValue(""));
  EXPECT_TRUE(isPlainCookieValue("AZaz09+/-_="));
  // Plain is narrower than what a cookie may carry: ".", "%" and "!" are legal there but not
  // plain. The character is put last, so the check has to reach the end of the value.
  for (char c : std::string(" ,;\"\\\x01\x7f.%!")) {
    EXPECT_FALSE(isPlainCookieValue(std::string("ab") + c)) << int(c);
  }
}

}  // namespace
}  // namespace zk::middleware
