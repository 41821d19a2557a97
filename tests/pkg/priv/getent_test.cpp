/*
 * Checks the way from an account name to the text of its id through the external getent program.
 * runCombinedOutput runs a program and returns what it printed on both streams, parseGetentOutput
 * picks the third field if the first one is the name asked for, and getent joins the two. The last
 * test needs a host with the usual root and nogroup entries.
 */
#include "pkg/priv/getent.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zk::pkg::priv {
namespace {

TEST(ParseGetentOutput, ThirdFieldOfTheMatchingEntry) {
  struct Case { const char* output; const char* key; const char* id; };  // id nullptr: "not found"
  const Case cases[] = {
      {"root:x:0:0:root:/root:/bin/bash\n", "root", "0"},
      {"nogroup:x:65534:\n", "nogroup", "65534"},  // empty member list: still four fields
      {"staff:x:1000:\n", "staff", "1000"},
      {"staff:x:abc:\n", "staff", "abc"},          // the number is checked by the caller
      {"user1000:x:1000:1000::/home/u:/bin/sh\n", "1000", nullptr},  // looked up by id, named otherwise
      {"a:b:c", "a", nullptr},                     // three fields are not enough
      {"a:b:c\n", "a", nullptr},
      {"getent: warning: something\nroot:x:0:0::/:/bin/sh\n", "root", nullptr},
      {"", "root", nullptr},
      {"Root:x:0:0::/:/bin/sh\n", "root", nullptr},
      {"root :x:0:0::/:/bin/sh\n", "root", nullptr},
  };
  for (const auto& c : cases) {
    // The key is compared exactly with the first field, so case and blanks matter. A warning ahead
    // of the entry hides it, since the first field is then "getent" and not "root".
    auto result = parseGetentOutput(c.output, c.key);
    if (c.id == nullptr) {
      ASSERT_TRUE(result.error) << c.output;
      EXPECT_EQ(result.error->message(), "not found");
    } else {
      ASSERT_FALSE(result.error) << c.output;
      EXPECT_EQ(result.value, c.id);
    }
  }
}

TEST(RunCombinedOutput, CapturesBothStreamsInOrder) {
  auto result = runCombinedOutput("sh", {"-c", "echo out; echo err >&2; echo again"});
  ASSERT_FALSE(result.error) << result.error->message();
  // The order of the lines is kept only if both streams share one destination; two separate pipes
  // would lose it.
  EXPECT_EQ(result.value, "out\nerr\nagain\n");
}

TEST(RunCombinedOutput, ArgumentsReachTheProgramUnchanged) {
  // No shell in between: blanks, quotes and $ stay in their argument.
  auto result = runCombinedOutput("printf", {"[%s][%s]", "a b; echo x", "$HOME'\""});
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.value, "[a b; echo x][$HOME'\"]");
}

TEST(RunCombinedOutput, StandardInputIsTheNullDevice) {
  // cat without arguments copies its input until the end. The null device ends at once, whereas an
  // inherited terminal would leave the test waiting.
  auto result = runCombinedOutput("cat", {});
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.value, "");
}

TEST(RunCombinedOutput, OtherDescriptorsAreNotInherited) {
  // With close-on-exec set, exec would close the descriptor by itself and the test would prove
  // nothing.
  int stray = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(stray, 0);
  // $$ is the pid of the shell that was started. The probe exits with 0 in both cases, so the
  // answer is in the printed word.
  const std::string probe = "test -e /proc/$$/fd/" + std::to_string(stray) + " && echo leaked || echo clean";
  auto result = runCombinedOutput("sh", {"-c", probe});
  ::close(stray);
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.value, "clean\n");
}

TEST(RunCombinedOutput, Failures) {
  struct Case { const char* program; std::vector<std::string> args; const char* error; };
  const Case cases[] = {
      {"sh", {"-c", "echo partial; exit 3"}, "exit status 3"},
      {"sh", {"-c", "kill -TERM $$"}, "signal: Terminated"},
      {"zk-no-such-program", {}, "start zk-no-such-program: executable file not found in PATH"},
  };
  for (const auto& c : cases) {
    auto result = runCombinedOutput(c.program, c.args);
    ASSERT_TRUE(result.error) << c.program;
    EXPECT_EQ(result.error->message(), c.error);
    // Output printed before a failure is dropped: the first case writes "partial" and still gives
    // an empty value.
    EXPECT_EQ(result.value, "");
  }
}

TEST(Getent, RealAccountsOfThisHost) {
  auto root = getent("passwd", "root");
  ASSERT_FALSE(root.error) << root.error->message();
  EXPECT_EQ(root.value, "0");
  auto nogroup = getent("group", "nogroup");
  ASSERT_FALSE(nogroup.error) << nogroup.error->message();
  EXPECT_EQ(nogroup.value, "65534");
  auto unknown = getent("passwd", "zk-no-such-user");
  ASSERT_TRUE(unknown.error);
  // getent itself exits with 2 for a key it doesn't find, so the parser is not reached.
  EXPECT_EQ(unknown.error->message(), "exit status 2");
  auto by_id = getent("passwd", "0");  // getent answers with root's entry, whose name is not "0"
  ASSERT_TRUE(by_id.error);
  // Here getent succeeds and the parser refuses the answer, because the entry starts with "root".
  EXPECT_EQ(by_id.error->message(), "not found");
}

}  // namespace
}  // namespace zk::pkg::priv
