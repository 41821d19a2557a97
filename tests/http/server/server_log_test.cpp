// The server's diagnostic lines.
#include "http/server/server_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zk::http {
namespace {

TEST(ServerLog, LinesCarryLocalDateAndTime) {
  const char* saved = std::getenv("TZ");
  std::string saved_tz = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatServerLogLine(1797376805, "http: something failed"),
            "2026/12/15 23:20:05 http: something failed\n");
  setenv("TZ", "TST-2", 1);  // two hours east of UTC (POSIX form: no zone files needed)
  tzset();
  EXPECT_EQ(formatServerLogLine(1797376805, "http: x"), "2026/12/16 01:20:05 http: x\n");
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace zk::http
