/*
 * Checks how the log joins values into a message, reads level names, shortens function signatures
 * and decides which lines to write. The pure functions are compared directly, while the emitting
 * ones run under a fixture that points the log at a pipe. Such a test logs first and then calls
 * written() once, which drains the pipe and returns the lines. Descriptor and level are state of
 * the whole log, so SetUp sets both and TearDown resets them.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace zk::log {
namespace {

// Captures the lines the log writes, through a pipe.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    Init(fds_[1], kDebug);
  }
  void TearDown() override {
    // The log must let go of the pipe before it is closed, or a later line could go to whatever
    // reuses the descriptor number.
    Init(-1, kQuiet);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Returns all that was logged so far. The write end is closed first, because read reports the
  // end only when no writer is left and would otherwise block. The lines have to fit the pipe's
  // buffer, as nobody reads while they are written.
  std::string written() {
    ::close(fds_[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    // Open takes the lowest free number, normally the one just closed, so the log and TearDown
    // still hold a usable descriptor.
    fds_[1] = ::open("/dev/null", O_WRONLY);
    return out;
  }
  int fds_[2] = {-1, -1};
};

TEST(ParseMsg, JoinsValuesAndTrimsBrackets) {
  EXPECT_EQ(parseMsg("Listening on:", "0.0.0.0:8080"), "Listening on: 0.0.0.0:8080");
  // Values are joined first, then brackets of either kind are stripped from both ends of the whole
  // text. "a [b]" loses only its last character, and "[]x" loses two at the front. A list prints
  // as "[a b]", so it keeps the bracket that ends up inside the message.
  EXPECT_EQ(parseMsg("a", "[b]"), "a [b");
  EXPECT_EQ(parseMsg("[[x", "y"), "x y");
  EXPECT_EQ(parseMsg("[]x"), "x");
  EXPECT_EQ(parseMsg(), "");
  EXPECT_EQ(parseMsg(nullptr), "<nil>");
  EXPECT_EQ(parseMsg(std::optional<zk::Error>{}), "<nil>");
  EXPECT_EQ(parseMsg(zk::Error("boom")), "boom");
  EXPECT_EQ(parseMsg(42, true, std::int64_t{-7}), "42 true -7");
  EXPECT_EQ(parseMsg("list", std::vector<std::string>{"a", "b"}), "list [a b");
  EXPECT_EQ(parseMsg(std::vector<std::string>{"a", "b"}, "end"), "a b] end");
}

TEST(GetLogLevelID, Words) {
  struct Case { const char* text; Level level; };
  // Case is ignored, but the whole word must match: a blank on either side, like any unknown word,
  // gives info.
  const Case cases[] = {
      {"debug", kDebug}, {"DEBUG", kDebug},   {"Debug", kDebug},   {"warning", kWarning},
      {"error", kError}, {"QUIET", kQuiet},   {"quiet", kQuiet},   {"info", kInfo},
      {"disabled", kInfo}, {"", kInfo},       {" debug", kInfo},   {"debug ", kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(GetLogLevelID(c.text), c.level) << c.text;
}

TEST(QualifiedFunction, ModuleQualifiedNames) {
  // Return type, arguments, the leading zk and an anonymous namespace are dropped; a function
  // outside any namespace is put under main.
  EXPECT_EQ(qualifiedFunction("int main(int, char**)"), "main.main");
  EXPECT_EQ(qualifiedFunction("zk::Result<zk::config::Config> zk::config::Init(std::string_view)"), "config.Init");
  EXPECT_EQ(qualifiedFunction("void zk::handlers::APIHandler::proxyRequest(zk::http::Request&)"),
            "handlers.APIHandler.proxyRequest");
  EXPECT_EQ(qualifiedFunction("void zk::router::{anonymous}::helper()"), "router.helper");
  EXPECT_EQ(chopPath("/a/b/main.cpp"), "main.cpp");
  EXPECT_EQ(chopPath("main.cpp"), "main.cpp");
}

void logFromHere() { Info("hello"); }

TEST_F(LogTest, DebugLevelAddsTheCallerSuffix) {
  Error("API hosts property needs to be configured");
  // Has to stay directly below the call, since it computes that call's line number.
  const int line = __LINE__ - 1;
  Debug();
  const int empty_line = __LINE__ - 1;
  EXPECT_EQ(written(), "ERROR: API hosts property needs to be configured [log_test.cpp => log.LogTest_DebugLevelAddsTheCallerSuffix_Test.TestBody:" +
                           std::to_string(line) + "]\nDEBUG:  [log_test.cpp => log.LogTest_DebugLevelAddsTheCallerSuffix_Test.TestBody:" +
                           std::to_string(empty_line) + "]\n");
}

TEST_F(LogTest, EmitRule) {
  // From here on the caller suffix is gone, as it is written at debug level only. Quiet drops even
  // errors.
  SetLogLevel(kInfo);
  Debug("dropped");
  Info("Listening on:", "0.0.0.0:8080");
  SetLogLevel(kWarning);
  Info("dropped");
  Warning("w");
  SetLogLevel(kQuiet);
  Error("dropped");
  SetLogLevel(kError);
  Error(zk::Error("e"));
  EXPECT_EQ(written(), "INFO: Listening on: 0.0.0.0:8080\nWARNING: w\nERROR: e\n");
}

TEST_F(LogTest, LineBreaksInsideTheMessageStay) {
  SetLogLevel(kInfo);
  Info("a\nb");
  logFromHere();
  EXPECT_EQ(written(), "INFO: a\nb\nINFO: hello\n");
}

}  // namespace
}  // namespace zk::log
