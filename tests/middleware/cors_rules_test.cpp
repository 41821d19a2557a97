// The origin and header-list rules of the CORS middleware.
#include <gtest/gtest.h>

#include "middleware/cors_headers.hpp"
#include "middleware/cors_origins.hpp"

namespace zk::middleware::cors {
namespace {

const std::vector<std::string> kAllowed = {"Origin", "Accept", "Content-Type", "X-CSRF-Token", "X-Requested-With"};

TEST(HeaderListRule, Cases) {
  HeaderListRule rule(kAllowed);
  // One entry of `lines` stands for one header line of the request.
  struct Case { std::vector<std::string_view> lines; bool allowed; };
  // Names must rise strictly in order, which rules out repetition as well as a wrong order, while
  // gaps are fine. At most one blank or tab is taken off each side of an element; what remains
  // must be an allowed name or empty. So three blanks fail, because one of them is left over as a
  // name.
  const Case cases[] = {
      {{""}, true},
      {{"content-type"}, true},
      {{"content-type,x-csrf-token"}, true},
      {{"accept,content-type,origin,x-csrf-token,x-requested-with"}, true},
      {{"content-type, x-csrf-token"}, true},        // one blank around an element
      {{"content-type ,\tx-csrf-token\t"}, true},
      {{"content-type,  x-csrf-token"}, false},      // two blanks
      {{"  content-type"}, false},
      {{"content-type  "}, false},
      {{"x-csrf-token,content-type"}, false},        // not ascending
      {{"content-type,content-type"}, false},        // repeated
      {{"Content-Type"}, false},                     // not lower case
      {{"x-custom"}, false},
      {{"content-type", "x-csrf-token"}, true},      // order spans lines
      {{"x-csrf-token", "content-type"}, false},
      {{"content-type,,x-csrf-token,"}, true},       // empty elements are passed over
      {{" "}, true},
      {{"  "}, true},                                // one blank off each end leaves nothing
      {{"   "}, false},
      {{std::string_view(",,,,,,,,,,,,,,,")}, true},   // 15 commas: 16 empty elements
      {{std::string_view(",,,,,,,,,,,,,,,,")}, false},  // 16 commas: 17
  };
  for (const auto& c : cases) {
    // Brackets around each line make empty lines and blanks visible in a failure message.
    std::string shown;
    for (auto l : c.lines) shown += "[" + std::string(l) + "]";
    EXPECT_EQ(rule.allows(c.lines), c.allowed) << shown;
  }
  // Empty elements are counted over all lines: 9 + 8 is more than 16.
  std::vector<std::string_view> lines = {",,,,,,,,", ",,,,,,,"};
  EXPECT_FALSE(rule.allows(lines));
  // One comma fewer gives 9 + 7 = 16 empty elements, which is exactly the limit.
  lines = {",,,,,,,,", ",,,,,,"};
  EXPECT_TRUE(rule.allows(lines));
}

TEST(HeaderListRule, OverLongElementsAreRefused) {
  HeaderListRule rule(kAllowed);  // the longest name has 16 bytes
  // The comma comes after 17 bytes, one more than the longest name, so a search limited by that
  // length has to leave room for the blank.
  std::vector<std::string_view> near_comma = {"x-requested-with ,"};
  EXPECT_TRUE(rule.allows(near_comma));
  // Kept in a named string because the rule receives only a view of it.
  const std::string long_line = std::string(100000, 'a') + ",accept";
  std::vector<std::string_view> long_lines = {long_line};
  EXPECT_FALSE(rule.allows(long_lines));
}

TEST(HeaderListRule, AllowedNamesAreLowerCasedSortedAndUnique) {
  // "B" and "b" become one name and "a" moves to the front, so requests are judged by sorted order
  // and not by the order of this list.
  const std::vector<std::string> allowed = {"B", "a", "b"};
  HeaderListRule rule(allowed);
  std::vector<std::string_view> lines = {"a,b"};
  EXPECT_TRUE(rule.allows(lines));
  lines = {"b,a"};
  EXPECT_FALSE(rule.allows(lines));
}

TEST(OriginRule, Modes) {
  // An origin is compared as a whole and without regard to case, so another port makes it a
  // different origin.
  struct Case { std::vector<std::string> allowed; const char* origin; bool allowed_result; };
  const Case cases[] = {
      {{}, "https://anything.example", true},
      {{"https://a.example", "*"}, "https://other.example", true},
      {{"https://A.example"}, "HTTPS://a.EXAMPLE", true},
      {{"https://a.example"}, "https://a.example:8443", false},
      {{"https://a.example", " https://b.example"}, "https://b.example", false},  // no trimming
      {{"https://*.example.com"}, "https://x.example.com", true},
      {{"https://*.example.com"}, "https://x.y.example.com", true},
      {{"https://*.example.com"}, "https://example.com", false},  // shorter than prefix + suffix
      {{"https://*.example.com"}, "http://x.example.com", false},
      {{"https://*"}, "https://", true},                          // the empty run matches
      {{"https://*.a*"}, "https://x.a*", true},                   // a second "*" is literal
      {{"https://*.a*"}, "https://x.ab", false},
  };
  for (const auto& c : cases) {
    OriginRule rule(c.allowed);
    EXPECT_EQ(rule.allows(c.origin), c.allowed_result) << c.origin;
  }
  // No list at all means any origin, while one exact entry does not.
  EXPECT_TRUE(OriginRule(std::vector<std::string>{}).anyOrigin());
  EXPECT_FALSE(OriginRule(std::vector<std::string>{"https://a.example"}).anyOrigin());
}

}  // namespace
}  // namespace zk::middleware::cors
