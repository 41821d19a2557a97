/*
 * Checks the text of a timestamped line for a fixed moment in a fixed time zone, then sends two
 * messages through a writer into a pipe and reads them back. The second test runs on the live
 * clock.
 */
#include "middleware/line_writer.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace zk::middleware {
namespace {

class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // POSIX counts the offset westward, so the minus sign means east.
    setenv("TZ", "UTC-2", 1);  // two hours east of UTC
    tzset();
  }
  void TearDown() override {
    // A variable that was unset is removed again, since an empty TZ is not the same as none.
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalTime, LinesCarryPrefixLocalDateAndTime) {
  // 2023-11-14 22:13:20 UTC is 2023-11-15 00:13:20 two hours east.
  EXPECT_EQ(formatTimestampedLine("[cors] ", 1700000000, "Handler: Actual request"),
            "[cors] 2023/11/15 00:13:20 Handler: Actual request\n");
  EXPECT_EQ(formatTimestampedLine("[cors] ", 1700000000, "ends\n"), "[cors] 2023/11/15 00:13:20 ends\n");
}

TEST(TimestampedLineWriter, WritesWholeLinesToTheDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto sink = timestampedLineWriter(fds[1], "[cors] ");
  sink("first");
  sink("second");
  // read returns 0 only when no write end is open, so without this close the loop below would wait
  // forever.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  std::regex line(R"(\[cors\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} first\n\[cors\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} second\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

}  // namespace
}  // namespace zk::middleware
