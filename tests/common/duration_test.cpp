/*
 * Checks the text form of durations and its parser against fixed tables, up to both ends of the
 * signed 64-bit nanosecond range, and then that parsing undoes formatting.
 */
#include "common/duration.hpp"

#include <gtest/gtest.h>

namespace zk {
namespace {

using namespace std::chrono_literals;

// INT64_MIN is its own case because its magnitude does not fit in a signed 64-bit count: negating
// it before formatting would overflow.
TEST(FormatDuration, TextForms) {
  struct Case { Duration d; const char* text; };
  const Case cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"}, {300ms, "300ms"},
      {1s, "1s"},           {60s, "1m0s"},
      {90min, "1h30m0s"},   {168h, "168h0m0s"},
      {1500ms, "1.5s"},     {-90min, "-1h30m0s"},
      {Duration{INT64_MIN}, "-2562047h47m16.854775808s"},
      {Duration{INT64_MAX}, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
}

// Microseconds may be written with "us", the micro sign (C2 B5) or the Greek letter mu (CE BC).
// Digits below a nanosecond are cut off: 1.0000000001s is 1s.
TEST(ParseDuration, AcceptedForms) {
  struct Case { const char* text; Duration d; };
  const Case cases[] = {
      {"0", 0ns},         {"-0", 0ns},          {"+0", 0ns},
      {"300ms", 300ms},   {"1h30m", 90min},     {"-1.5h", -90min},
      {"60s", 60s},       {"1.5s", 1500ms},     {".5s", 500ms},
      {"1.s", 1s},        {"2us", 2us},         {"2\xC2\xB5s", 2us},
      {"2\xCE\xBCs", 2us}, {"3ns", 3ns},        {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"9223372036854775807ns", Duration{INT64_MAX}},
      {"-9223372036854775808ns", Duration{INT64_MIN}},
      {"0.000000001s", 1ns}, {"1.0000000001s", 1s},
  };
  for (const auto& c : cases) {
    auto parsed = parseDuration(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->count(), c.d.count()) << c.text;
  }
}

// A number other than zero needs a unit, and blanks are refused everywhere. 9223372036854775808ns
// is one more than INT64_MAX and passes only with a minus sign; 2562048h lies just above the limit
// of about 2562047h47m.
TEST(ParseDuration, RefusedForms) {
  for (const char* text : {"", "-", "1", "10", "s", ".s", "1x", "1 s", "1h 30m", "1d", "1.5", " 1s", "1s ",
                           "9223372036854775808ns", "2562048h", "0x1s", "--1s"}) {
    EXPECT_FALSE(parseDuration(text).has_value()) << text;
  }
}

TEST(ParseDuration, RoundTripsItsTextForm) {
  for (Duration d : {Duration{0}, Duration{1}, Duration{999}, Duration{1234567}, Duration{60'000'000'000},
                     Duration{-3'723'000'000'000}, Duration{INT64_MAX}}) {
    auto back = parseDuration(formatDuration(d));
    ASSERT_TRUE(back.has_value()) << formatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace zk
