/*
 * Runs the library's log calls from end to end with standard output captured. The tests rely on
 * the level the process starts with and leave it alone: at that level debug calls print nothing
 * and errors come out with level, time, message and caller.
 */
#include "pkg/log/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "pkg/priv/error.hpp"
#include "pkg/test_support.hpp"

namespace zk::pkg::log {
namespace {

TEST(LibraryLog, StartValues) {
  EXPECT_EQ(GetLogLevel(), kInfo);
  EXPECT_TRUE(GetLogTimestamp());
}

TEST(LibraryLog, DebugWritesNothingAtTheStartLevel) {
  test::StdoutCapture capture;
  DebugSync("Opening file: %s", "/etc/ui/server.crt");
  Debug("Dropping privileges to user, group: %d %d", 65534, 65534);
  EXPECT_EQ(capture.finish(), "");
}

TEST(LibraryLog, ErrorSyncWritesOneStampedLineWithItsCaller) {
  test::StdoutCapture capture;
  // The call must stay on the very next line, since its number is expected in the output.
  const int line = __LINE__ + 1;
  ErrorSync("Failed to open file: %s (%v)", "/etc/ui/server.key", priv::Error("permission denied"));
  const std::string out = capture.finish();
  // gtest turns each test into a class named suite_name_Test with a method TestBody, so that is
  // the caller shown. The time is live and only its form is matched.
  const std::regex form(
      R"(ERROR \[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\] )"
      R"(Failed to open file: /etc/ui/server\.key \(permission denied\) )"
      R"(\[log_test\.cpp => LibraryLog_ErrorSyncWritesOneStampedLineWithItsCaller_Test\.TestBody:)" +
      std::to_string(line) + R"(\]\n)");
  EXPECT_TRUE(std::regex_match(out, form)) << out;
}

TEST(LibraryLog, MessageEndingInNewlineKeepsItAndGetsOneMore) {
  test::StdoutCapture capture;
  ErrorSync("two\n");
  const std::string out = capture.finish();
  // The message's own newline stays in the middle, so the caller starts a second line after a
  // space.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(ERROR \[[^\]]+\] two\n \[log_test\.cpp => [^\]]+\]\n)"))) << out;
}

}  // namespace
}  // namespace zk::pkg::log
