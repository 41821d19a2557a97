/*
 * Checks how a log message is put together from a level, a text, an optional caller and an
 * optional time. Time and caller are passed in, so results can be compared exactly.
 * formatTimestamp is tested first, for its UTC digits, and composeMessage then places that stamp
 * before the text and the caller after it.
 */
#include "pkg/log/message.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "pkg/test_support.hpp"

namespace zk::pkg::priv {
// Returns its own location, so the caller lies in another namespace than the tests and shows as
// priv.loggingRoutine.
std::source_location loggingRoutine() { return std::source_location::current(); }
}  // namespace zk::pkg::priv

namespace zk::pkg::log {
namespace {

using namespace std::chrono;

// sys_days counts days in UTC, so the moment is built without mktime and does not depend on the
// local zone.
Clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, microseconds frac) {
  return Clock::time_point(sys_days(year{y} / month{mo} / day{d}) + hours{h} + minutes{mi} + seconds{s} + frac);
}

TEST(FormatTimestamp, UtcWithSixFractionDigits) {
  struct Case { Clock::time_point when; const char* text; };
  // 4200 microseconds must print as .004200, with its leading zeros. One microsecond before 1970
  // needs rounding down to second -1, which leaves a fraction of 999999; cutting toward zero would
  // leave second 0 and a negative fraction.
  const Case cases[] = {
      {at(2025, 1, 31, 23, 59, 7, microseconds{4200}), "2025-01-31 23:59:07.004200"},
      {at(2025, 6, 1, 12, 0, 0, microseconds{0}), "2025-06-01 12:00:00.000000"},
      {at(1999, 12, 31, 0, 0, 0, microseconds{999999}), "1999-12-31 00:00:00.999999"},
      {Clock::time_point(seconds{0}), "1970-01-01 00:00:00.000000"},
      {Clock::time_point(microseconds{-1}), "1969-12-31 23:59:59.999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTimestamp(c.when), c.text);
  // Sub-microsecond parts are cut off, never rounded up into the next digit.
  EXPECT_EQ(formatTimestamp(at(2025, 1, 31, 23, 59, 59, microseconds{999999}) + nanoseconds{999}),
            "2025-01-31 23:59:59.999999");
}

TEST(FormatTimestamp, IgnoresTheLocalTimeZone) {
  // This zone is five and a half hours ahead, so local time would print 05:29:07 on the first of
  // February.
  test::ScopedEnv tz("TZ", "Asia/Kolkata");
  ::tzset();
  EXPECT_EQ(formatTimestamp(at(2025, 1, 31, 23, 59, 7, microseconds{4200})), "2025-01-31 23:59:07.004200");
}

class ComposeMessage : public ::testing::Test {
 protected:
  // Must stay above suffix_, which reads it: members are initialized in the order they are
  // declared.
  const std::source_location where_ = priv::loggingRoutine();
  const std::string suffix_ = " [message_test.cpp => priv.loggingRoutine:" + std::to_string(where_.line()) + "]";
  const Clock::time_point when_ = at(2025, 1, 31, 23, 59, 7, microseconds{4200});
};

TEST_F(ComposeMessage, TimestampMessageAndCaller) {
  EXPECT_EQ(composeMessage(kError, "Failed to open file: /k (denied)", where_, when_),
            "[2025-01-31 23:59:07.004200] Failed to open file: /k (denied)" + suffix_);
}

TEST_F(ComposeMessage, CallerOnEveryLevelButInfo) {
  for (Level level : {kError, kWarning, kDebug}) EXPECT_EQ(composeMessage(level, "m", where_, std::nullopt), "m" + suffix_);
  // A caller is given here too, so it is the level that leaves it out.
  EXPECT_EQ(composeMessage(kInfo, "m", where_, std::nullopt), "m");
}

TEST_F(ComposeMessage, UnknownCallerAndNoTimestamp) {
  // Without a caller the text ends at the message, with no space or empty brackets after it.
  EXPECT_EQ(composeMessage(kError, "m", std::nullopt, when_), "[2025-01-31 23:59:07.004200] m");
  EXPECT_EQ(composeMessage(kError, "m", std::nullopt, std::nullopt), "m");
}

TEST_F(ComposeMessage, TrailingNewlineIsKept) {
  // suffix_ starts with a space, which therefore opens the second line.
  EXPECT_EQ(composeMessage(kDebug, "line\n", where_, std::nullopt), "line\n" + suffix_);
}

}  // namespace
}  // namespace zk::pkg::log
