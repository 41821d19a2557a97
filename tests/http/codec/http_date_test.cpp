// HTTP dates: IMF-fixdate out, the three historic forms in.
#include "http/codec/http_date.hpp"

#include <gtest/gtest.h>

namespace zk::http {
namespace {

TEST(FormatHttpDate, WritesImfFixdate) {
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Two forms of this second return in the parsing tests below, where all three historic spellings
  // have to give 784111777 again.
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // Times before 1970 need rounding down: second -1 belongs to day -1 at 86399 seconds, not to day
  // 0.
  EXPECT_EQ(formatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  // This is the last second that a four-digit year can hold; one more would need year 10000, so
  // the result is empty.
  EXPECT_EQ(formatHttpDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(formatHttpDate(253402300800), std::nullopt);
}

TEST(ParseHttpDate, ReadsAllThreeForms) {
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(parseHttpDate("Thu Nov 16 08:49:37 1994"), 784111777 + 10 * 86400);
  EXPECT_EQ(parseHttpDate("Thursday, 01-Jan-70 00:00:00 GMT"), 0);
  // Two-digit years fall on both sides of the century: 94 and 70 are read as 1994 and 1970, but 00
  // as 2000.
  EXPECT_EQ(parseHttpDate("Saturday, 01-Jan-00 00:00:00 GMT"), 946684800);
}

TEST(ParseHttpDate, RefusesEverythingElse) {
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 GMT ",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 31 Apr 1994 08:49:37 GMT",
                          "Sun, 29 Feb 1900 00:00:00 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 06 Nov 1994 08:60:00 GMT", "Sun, 06 Nov 1994 08:49:60 GMT",
                          "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT", "784111777",
                          "Sun, 00 Nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(parseHttpDate(bad), std::nullopt) << bad;
  }
}

TEST(HttpDate, RoundTripsAcrossCalendarEdges) {
  // The edges are 29 Feb 1972, the last second of 29 Feb 2000 and the second after it, and 1 Mar
  // 2100, a year without a leap day.
  for (std::int64_t t : {0LL, 68169600LL, 951868799LL, 951868800LL, 4107542400LL, 1700000000LL}) {
    auto text = formatHttpDate(t);
    ASSERT_TRUE(text);
    EXPECT_EQ(parseHttpDate(*text), t) << *text;
  }
}

}  // namespace
}  // namespace zk::http
