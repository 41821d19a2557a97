// Set-Cookie serialisation and Cookie header parsing.
#include "http/codec/cookie.hpp"

#include <gtest/gtest.h>

namespace zk::http {
namespace {

// An empty `expected` means that the cookie as a whole is refused, as happens for a bad name. A
// bad domain or value byte is merely left out, so those rows still expect a string.
struct SerializeCase {
  const char* what;
  Cookie cookie;
  std::optional<std::string> expected;
};

// Failures name the row by its label; without this GoogleTest would dump the bytes of the struct.
void PrintTo(const SerializeCase& c, std::ostream* os) { *os << c.what; }

class SerializeCookie : public testing::TestWithParam<SerializeCase> {};

TEST_P(SerializeCookie, WritesTheSetCookieValue) {
  EXPECT_EQ(serializeCookie(GetParam().cookie), GetParam().expected) << GetParam().what;
}

// Leaves every attribute at its default. The "plain" row shows that defaults write nothing: only
// a=1 comes out.
Cookie named(std::string name, std::string value) {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  return c;
}

// Takes the cookie by value and returns the changed copy, so that a row stays a single expression.
// The plain function pointer accepts only lambdas without captures.
Cookie with(Cookie c, void (*change)(Cookie&)) {
  change(c);
  return c;
}

// Unset and zero differ for both expiry and max-age: zero is written, unset is not. The lower
// bound of the expiry is tried one second before 1601 began, at -11644473601. In the injection row
// the line break is dropped, which leaves "1Set-Cookie: b=2" inside the value, and the space still
// in it brings the quotes. The bytes + / = of base64 bring none.
INSTANTIATE_TEST_SUITE_P(
    Table, SerializeCookie,
    testing::Values(
        SerializeCase{"plain", named("a", "1"), "a=1"},
        SerializeCase{"empty value", named("a", ""), "a="},
        SerializeCase{"all attributes in order",
                      with(named("zk-at", "tok"),
                           [](Cookie& c) {
                             c.path = "/";
                             c.domain = "example.com";
                             // Seconds since the Unix epoch, which must come out as the GMT date
                             // in the expected string.
                             c.expires = 784111777;
                             c.max_age = 3600;
                             c.http_only = true;
                             c.secure = true;
                             c.same_site = SameSite::Strict;
                           }),
                      "zk-at=tok; Path=/; Domain=example.com; Expires=Sun, 06 Nov 1994 08:49:37 GMT; "
                      "Max-Age=3600; HttpOnly; Secure; SameSite=Strict"},
        SerializeCase{"expiry at the epoch is written",
                      with(named("a", ""), [](Cookie& c) { c.expires = 0; }),
                      "a=; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
        SerializeCase{"expiry before 1601 is left out",
                      with(named("a", "1"), [](Cookie& c) { c.expires = -11644473601; }), "a=1"},
        SerializeCase{"negative max-age deletes now",
                      with(named("a", "1"), [](Cookie& c) { c.max_age = -1; }), "a=1; Max-Age=0"},
        SerializeCase{"zero max-age is written", with(named("a", "1"), [](Cookie& c) { c.max_age = 0; }),
                      "a=1; Max-Age=0"},
        SerializeCase{"lax", with(named("a", "1"), [](Cookie& c) { c.same_site = SameSite::Lax; }),
                      "a=1; SameSite=Lax"},
        SerializeCase{"none", with(named("a", "1"), [](Cookie& c) { c.same_site = SameSite::None; }),
                      "a=1; SameSite=None"},
        SerializeCase{"value with a space is quoted", named("a", "x y"), "a=\"x y\""},
        SerializeCase{"value with a comma is quoted", named("a", "x,y"), "a=\"x,y\""},
        SerializeCase{"forbidden value bytes are dropped", named("a", "x\r\n;\"\\\x7f\x01y\xc3\xa9"), "a=xy"},
        SerializeCase{"header injection through the value", named("a", "1\r\nSet-Cookie: b=2"),
                      "a=\"1Set-Cookie: b=2\""},
        SerializeCase{"base64 value untouched", named("csrf_token", "ab+/cd=="), "csrf_token=ab+/cd=="},
        SerializeCase{"path loses controls and semicolons",
                      with(named("a", "1"), [](Cookie& c) { c.path = "/x;\r\nDomain=evil\x80"; }),
                      "a=1; Path=/xDomain=evil"},
        SerializeCase{"leading dot of the domain dropped",
                      with(named("a", "1"), [](Cookie& c) { c.domain = ".example.com"; }),
                      "a=1; Domain=example.com"},
        SerializeCase{"IPv4 domain", with(named("a", "1"), [](Cookie& c) { c.domain = "10.0.0.1"; }),
                      "a=1; Domain=10.0.0.1"},
        SerializeCase{"invalid domain left out",
                      with(named("a", "1"), [](Cookie& c) { c.domain = "exa mple.com; Secure"; }), "a=1"},
        SerializeCase{"domain with empty label left out",
                      with(named("a", "1"), [](Cookie& c) { c.domain = "a..b"; }), "a=1"},
        SerializeCase{"domain with hyphen at a label end left out",
                      with(named("a", "1"), [](Cookie& c) { c.domain = "a-.b"; }), "a=1"},
        SerializeCase{"empty name refused", named("", "1"), std::nullopt},
        SerializeCase{"name with a separator refused", named("a;b", "1"), std::nullopt},
        SerializeCase{"name with a space refused", named("a b", "1"), std::nullopt},
        SerializeCase{"name with a line break refused", named("a\r\n", "1"), std::nullopt},
        SerializeCase{"name with an equals sign refused", named("a=b", "1"), std::nullopt},
        SerializeCase{"name with a non-ASCII byte refused", named("caf\xc3\xa9", "1"), std::nullopt}));

TEST(AddCookie, AddsOneSetCookiePerValidCookieAndKeepsOthers) {
  Headers h;
  h.add("Set-Cookie", "x=1");
  EXPECT_TRUE(addCookie(h, named("a", "1")));
  // A refused cookie must leave the headers as they were: the list below has no third entry. The
  // x=1 set beforehand also stays, since cookies are added and do not replace a field of the same
  // name.
  EXPECT_FALSE(addCookie(h, named("", "1")));
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string_view>{"x=1", "a=1"}));
}

TEST(ParseCookieHeader, SplitsPairsAndSkipsMalformedOnes) {
  // A bad pair costs only itself. Skipped are the blank piece, the one without "=", the name with
  // a space, the value whose quote never closes and the one with a backslash. Spaces around a pair
  // and the quotes around "two" are removed, the split is at the first "=" so that c gets x=y, and
  // e keeps its empty value.
  auto cookies = parseCookieHeader(" a=1;b=\"two\" ;  ; noequals; bad name=3; c=x=y; d=\"un; e=;f=bad\\");
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& c : cookies) got.emplace_back(c.name, c.value);
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "two"}, {"c", "x=y"}, {"e", ""}};
  EXPECT_EQ(got, want);
}

TEST(RequestCookies, ReadsEveryCookieHeaderInOrder) {
  Headers h;
  h.add("Cookie", "a=1; b=2");
  h.add("Accept", "*/*");
  // The name is in lower case on purpose: header names match in any case, and this third cookie
  // would be missing if they did not.
  h.add("cookie", "a=3");
  auto all = requestCookies(h);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].name, "a");
  EXPECT_EQ(all[2].value, "3");
  // Of the two cookies named a, the earlier one wins, although requestCookies lists both.
  EXPECT_EQ(findCookie(h, "a"), "1");
  EXPECT_EQ(findCookie(h, "b"), "2");
  EXPECT_EQ(findCookie(h, "c"), std::nullopt);
}

// The s in the first header ends in a backslash and is passed over, so the search goes on into the
// second header, where the quoted "ok" comes before "later". Cookie names, unlike header names,
// are matched by case: T and t are two cookies. An empty value counts as found and gives "", while
// an empty name finds nothing.
TEST(FindCookie, TakesTheFirstWellFormedCookieOfTheName) {
  Headers h;
  h.add("Cookie", "s=bad\\; t=1; e=");
  h.add("Cookie", "s=\"ok\"; s=later; T=upper");
  EXPECT_EQ(findCookie(h, "s"), "ok");
  EXPECT_EQ(findCookie(h, "e"), "");
  EXPECT_EQ(findCookie(h, "T"), "upper");
  EXPECT_EQ(findCookie(h, "t"), "1");
  EXPECT_EQ(findCookie(h, ""), std::nullopt);
}

}  // namespace
}  // namespace zk::http
