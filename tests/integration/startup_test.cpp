// The start-up sequence as users see it: usage, version, command-line and
// configuration errors with their lines and exit statuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "server_binary.hpp"

namespace zk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Read in binary mode so that the comparison is byte for byte. If the file can't be opened the
// result is an empty string, and the comparisons with real usage output fail.
std::string expectedUsage() {
  std::ifstream in(std::string(ZK_SOURCE_DIR) + "/tests/integration/data/usage.txt", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Startup, HelpPrintsTheWholeUsageListing) {
  for (const char* arg : {"-h", "--help", "-help", "--h"}) {
    // The undefined flag after the help flag must not matter: parsing stops at the help request,
    // otherwise the status would be 2. The listing goes to standard error even though the status
    // is 0.
    auto r = runServer({arg, "-nope"});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expectedUsage()) << arg;
  }
}

TEST(Startup, CommandLineErrorsPrintMessageAndUsage) {
  struct Case { std::vector<std::string> args; std::string message; };
  // The cases cover syntax, missing values and conversion. 9223372036854775808 is 2^63, one above
  // the largest signed 64-bit number, so it is out of range and not a parse error; the timeout "1"
  // fails for lack of a unit. A bad boolean has its own wording, without the word "flag".
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"---tls"}, "bad flag syntax: ---tls"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-http-port"}, "flag needs an argument: -http-port"},
      {{"-http-port", "x"}, "invalid value \"x\" for flag -http-port: parse error"},
      {{"-http-port", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -http-port: value out of range"},
      {{"-api-timeout=1"}, "invalid value \"1\" for flag -api-timeout: parse error"},
      {{"-csrf=yes"}, "invalid boolean value \"yes\" for -csrf: parse error"},
  };
  for (const auto& c : cases) {
    auto r = runServer(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + expectedUsage());
  }
}

TEST(Startup, UnparsableEnvironmentValueStopsTheStart) {
  auto r = runServer({}, {{"ZENTRIK_UI_SERVER_CSRF", "yes"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The status is the same as for a bad flag, but the message names the variable and no usage
  // listing follows.
  EXPECT_EQ(r.err, "invalid value \"yes\" for environment variable ZENTRIK_UI_SERVER_CSRF: parse error\n");
}

TEST(Startup, VersionNeedsNoOtherSetting) {
  // The empty map asks for the version by flag, the other one by environment variable alone. The
  // flag run also names a static directory that does not exist, which must not stop it.
  for (auto env : {std::map<std::string, std::string>{}, {{"ZENTRIK_UI_SERVER_VERSION", "true"}}}) {
    auto r = runServer(env.empty() ? std::vector<std::string>{"-version", "-app-static-path", "/nonexistent"}
                                   : std::vector<std::string>{},
                       env);
    EXPECT_EQ(r.status, 0);
    // MatchesRegex has to match the whole output, so an additional line would fail the test.
    EXPECT_THAT(r.out, MatchesRegex("Version:  " ZK_PROJECT_VERSION "\nRevision: [0-9a-f]{40}\n"));
    EXPECT_EQ(r.err, "");
  }
}

// Start-up failures: one error line with the caller suffix, status 1.
TEST(Startup, FailuresEndWithStatusOne) {
  // The directory holds a valid index.html, so the cases that use it fail only through the index
  // file they name. "adir" exists but is a directory.
  StaticDir www;
  www.mkdir("adir");
  // Expected only where neither -tls nor -no-tls is given, so just the first case starts with it.
  // The source line number is left open to survive edits.
  const std::string proxy_info =
      "INFO: Assuming operation behind a TLS-terminating proxy. If no such proxy is used, start with the -no-tls "
      "option. \\[config.cpp => config.Init:[0-9]+\\]\n";
  struct Case { std::vector<std::string> args; std::string expected_regex; };
  // The cookie-path case sets no API hosts either, which pins that the cookie path is reported
  // first. The index file cases pass a host so that the missing-hosts error can't be the one they
  // end with.
  const Case cases[] = {
      {{}, proxy_info + "ERROR: API hosts property needs to be configured \\[main.cpp => main.main:[0-9]+\\]\n"},
      {{"-no-tls", "-cookie-path="}, "ERROR: Missing parameter: cookie-path \\(\\) \\[main.cpp => main.main:[0-9]+\\]\n"},
      {{"-tls", "-no-tls"},
       "WARNING: Specifying -tls and -no-tls is mutually exclusive. \\[config.cpp => config.Init:[0-9]+\\]\n"
       "ERROR: invalid parameter combination \\[main.cpp => main.main:[0-9]+\\]\n"},
      {{"-no-tls", "-api-hosts", "http://127.0.0.1:1", "-app-static-path", www.path(), "-app-index-file", "adir"},
       "ERROR: The index file is invalid or does not exists \\[main.cpp => main.main:[0-9]+\\]\n"},
      {{"-no-tls", "-api-hosts", "http://127.0.0.1:1", "-app-static-path", www.path(), "-app-index-file", "missing.html"},
       "ERROR: The index file is invalid or does not exists \\[main.cpp => main.main:[0-9]+\\]\n"},
      {{"-no-tls", "-api-hosts", "http://127.0.0.1:1", "-app-static-path", www.path() + "/nope"},
       "ERROR: The index file is invalid or does not exists \\[main.cpp => main.main:[0-9]+\\]\n"},
  };
  for (const auto& c : cases) {
    auto r = runServer(c.args);
    EXPECT_EQ(r.status, 1) << c.expected_regex;
    // The whole output has to match, so a second error line fails the case. These errors go to
    // standard output, unlike the command-line ones.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.expected_regex))) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace zk::test
