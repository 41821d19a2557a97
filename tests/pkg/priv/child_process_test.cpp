/*
 * Checks that a child process gets exactly the descriptors listed for it, that a failed start
 * comes back as an error, and that the way a child ends turns into an error text or into success.
 * The descriptor test runs through a separate helper program, because it depends on fixed
 * descriptor numbers. The other start tests call startChild in the test process, and waitChild
 * follows only where the start succeeded.
 */
#include "pkg/priv/child_process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "pkg/priv_child.hpp"
#include "support/process.hpp"

namespace zk::pkg::priv {
namespace {

// W_EXITCODE puts the exit code in the high byte and the signal in the low one, so exit code 1 is
// status 0x0100. WCOREFLAG is a separate bit on top of the signal number.
TEST(DescribeWaitStatus, ExitAndSignal) {
  struct Case { int status; const char* text; };  // text nullptr: success
  const Case cases[] = {
      {W_EXITCODE(0, 0), nullptr},
      {W_EXITCODE(1, 0), "exit status 1"},
      {W_EXITCODE(255, 0), "exit status 255"},
      {W_EXITCODE(0, SIGTERM), "signal: Terminated"},
      {W_EXITCODE(0, SIGKILL), "signal: Killed"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: Segmentation fault (core dumped)"},
  };
  for (const auto& c : cases) {
    auto error = describeWaitStatus(c.status);
    if (c.text == nullptr) {
      EXPECT_FALSE(error) << c.status;
    } else {
      ASSERT_TRUE(error) << c.status;
      EXPECT_EQ(error->message(), c.text);
    }
  }
}

TEST(StartChild, HandsOverDescriptorsInListOrderAndNothingElse) {
  zk::test::TempDir dir;
  dir.write("a", "file A");
  dir.write("b", "file B");
  zk::test::ProcessOptions options;
  options.args = {"spawn-swapped", dir.path() + "/a", dir.path() + "/b"};
  options.env = zk::test::cleanEnvironment();
  // The helper opens A as 3, B as 4 and a stray descriptor as 5, then asks for B on 3 and A on 4.
  auto result = zk::test::run(test::kPrivChild, options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  auto report = test::reportOf(result.out);
  EXPECT_EQ(report["fds"], "0,1,2,3,4");
  // Moving B from 4 to 3 with a plain dup2 would overwrite A before A could reach 4, so this swap
  // fails unless the sources are kept clear of the targets.
  EXPECT_EQ(report["cert"], "file B");
  EXPECT_EQ(report["key"], "file A");
  EXPECT_EQ(report["marker_count"], "1");
  EXPECT_NE(result.out.find("spawn: ok\n"), std::string::npos) << result.out;
}

TEST(StartChild, ProgramThatCannotBeLoaded) {
  ChildSpec child;
  child.path = "/nonexistent/program";
  child.argv = {"program"};
  auto started = startChild(child);
  ASSERT_TRUE(started.error);
  // The exec failure is returned by startChild itself, so there is no child to wait for.
  EXPECT_EQ(started.error->message(), "start /nonexistent/program: exec: No such file or directory");
  EXPECT_TRUE(started.error->is(std::errc::no_such_file_or_directory));
}

TEST(StartChild, CredentialsNeedPrivileges) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may set any credentials";
  ChildSpec child;
  child.path = test::kPrivChild;
  child.argv = {"priv_child", "report"};
  child.credentials = Credentials{65534, 65534, {65534}};
  auto started = startChild(child);
  ASSERT_TRUE(started.error);
  // The group list must be set while the process still has its privileges, so setgroups is the
  // step that fails here.
  EXPECT_EQ(started.error->message(), "start " + test::kPrivChild + ": setgroups: Operation not permitted");
}

TEST(WaitChild, ReportsHowTheChildEnded) {
  struct Case { const char* script; const char* text; };
  const Case cases[] = {{"exit 0", nullptr}, {"exit 1", "exit status 1"}, {"kill -TERM $$", "signal: Terminated"}};
  for (const auto& c : cases) {
    ChildSpec child;
    child.path = "/bin/sh";
    // $$ is the shell's own pid, so the shell itself dies of the signal.
    child.argv = {"sh", "-c", c.script};
    auto started = startChild(child);
    ASSERT_FALSE(started.error) << started.error->message();
    auto ended = waitChild(started.value);
    if (c.text == nullptr) {
      EXPECT_FALSE(ended) << c.script;
    } else {
      ASSERT_TRUE(ended) << c.script;
      EXPECT_EQ(ended->message(), c.text);
    }
  }
}

}  // namespace
}  // namespace zk::pkg::priv
