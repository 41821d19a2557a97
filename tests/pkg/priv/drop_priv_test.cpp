/*
 * Covers the privilege drop from its pure helpers up to a real run. The first tests check the list
 * of files to hand over, the child's environment and the group lookup on made-up account files.
 * DropBeforeTheChild then calls the drop in the test process with input that fails before a child
 * is started. RealDrop needs root: it runs a helper program that performs the drop and starts
 * itself again as the unprivileged account, and the tests read the child's report from the
 * captured output.
 */
#include "pkg/priv/drop_priv.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "pkg/priv/marker.hpp"
#include "pkg/priv_child.hpp"
#include "pkg/test_support.hpp"
#include "support/process.hpp"

namespace zk::pkg::priv {
namespace {

// Certificate and key count as a pair, so one without the other is left out. The first path stands
// on its own: "f" with an empty certificate and "key" gives just "f".
TEST(HandOverList, OptionalFirstPathThenTheCompletePair) {
  struct Case { const char* first; const char* a; const char* b; std::vector<std::string> list; };
  const Case cases[] = {
      {"", "cert", "key", {"cert", "key"}},
      {"", "", "key", {}},
      {"", "cert", "", {}},
      {"", "", "", {}},
      {"f", "cert", "key", {"f", "cert", "key"}},
      {"f", "", "key", {"f"}},
  };
  for (const auto& c : cases) EXPECT_EQ(handOverList(c.first, c.a, c.b), c.list) << c.first << c.a << c.b;
}

TEST(ChildEnvironment, MarkerAppearsOnceWhenFilesAreHandedOver) {
  // The entry is matched by its whole name. The one ending in READER shares the prefix and must
  // survive, while the bare name without "=" counts as the marker and is removed.
  const std::vector<std::string> parent = {"PATH=/bin", "ZENTRIK_CONTROLLER_FD_READ=false", "HOME=/root",
                                           "ZENTRIK_CONTROLLER_FD_READER=x", "ZENTRIK_CONTROLLER_FD_READ"};
  // With nothing to hand over, even a marker that is already there passes through unchanged.
  EXPECT_EQ(childEnvironment(parent, false), parent);
  EXPECT_EQ(childEnvironment(parent, true),
            (std::vector<std::string>{"PATH=/bin", "HOME=/root", "ZENTRIK_CONTROLLER_FD_READER=x",
                                      "ZENTRIK_CONTROLLER_FD_READ=true"}));
}

class AccountFiles : public ::testing::Test {
 protected:
  void write(const std::string& passwd, const std::string& group) {
    dir_.write("passwd", passwd);
    dir_.write("group", group);
  }
  // Reads the files written by the test instead of the host's, so the expected ids don't depend on
  // the machine.
  Result<std::vector<std::uint32_t>> groupsOf(std::uint32_t uid) {
    return supplementaryGroups(uid, dir_.path() + "/passwd", dir_.path() + "/group");
  }
  zk::test::TempDir dir_;
};

TEST_F(AccountFiles, PrimaryGroupFirstThenGroupsListingTheAccount) {
  write("root:x:0:0::/root:/bin/sh\nalice:x:1001:100::/home/alice:/bin/sh\n",
        "wheel:x:10:bob,alice\nusers:x:100:alice\nstaff:x:50:\naudio:x:29:alice\n");
  auto groups = groupsOf(1001);
  ASSERT_FALSE(groups.error) << groups.error->message();
  // 100 comes from the passwd entry and leads the list. wheel (10) and audio (29) follow in file
  // order, users (100) lists alice too but is not repeated, and staff has no members.
  EXPECT_EQ(groups.value, (std::vector<std::uint32_t>{100, 10, 29}));
}

TEST_F(AccountFiles, Failures) {
  // A null group text means the group file does not exist for that case. The last case is 2^32,
  // one more than the largest 32-bit id.
  struct Case { const char* passwd; const char* group; std::uint32_t uid; const char* error; };
  const Case cases[] = {
      {"alice:x:1001:100::/:/bin/sh\n", "users:x:100:\n", 4242, "failed to lookup user of uid 4242"},
      {"alice:x:1001:100::/:/bin/sh\n", nullptr, 1001, "failed to lookup groups for user with uid 1001"},
      {"alice:x:1001:x100::/:/bin/sh\n", "users:x:100:\n", 1001, "failed to convert group ID x100"},
      {"alice:x:1001:100::/:/bin/sh\n", "odd:x:-5:alice\n", 1001, "failed to convert group ID -5"},
      {"alice:x:1001:100::/:/bin/sh\n", "big:x:4294967296:alice\n", 1001, "failed to convert group ID 4294967296"},
  };
  for (const auto& c : cases) {
    dir_.write("passwd", c.passwd);
    // The directory is shared by the cases, so the group file of the case before has to go, or the
    // missing-file case would find it. Removing a file that isn't there is no error.
    std::filesystem::remove(dir_.path() + "/group");
    if (c.group != nullptr) dir_.write("group", c.group);
    auto groups = groupsOf(c.uid);
    ASSERT_TRUE(groups.error) << c.error;
    EXPECT_EQ(groups.error->message(), c.error);
  }
}

// Failures before any child exists, safe to run inside the test process.
class DropBeforeTheChild : public ::testing::Test {
 protected:
  std::uint32_t nobody_ = ::getpwnam("nobody")->pw_uid;
  zk::test::TempDir dir_;
};

TEST_F(DropBeforeTheChild, RootIsRefusedBeforeAnythingElse) {
  test::StdoutCapture capture;
  for (std::uint32_t gid : {0u, 5u, 65534u}) {
    // The paths don't exist, so a check of the uid that came after opening the files would return
    // the open error instead.
    for (auto error : {DropPriv(0, gid), DropPrivWithTLS(0, gid, "/nonexistent/cert", "/nonexistent/key")}) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->message(), "cannot use root(0) as user");
    }
  }
  EXPECT_EQ(capture.finish(), "");  // not even the open failure is logged
}

TEST_F(DropBeforeTheChild, UnknownUid) {
  // The number fits in 32 bits, so it is the account lookup that fails and not a range check.
  auto error = DropPriv(4000000000u, 4000000000u);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "failed to lookup user of uid 4000000000");
}

TEST_F(DropBeforeTheChild, FileThatCannotBeOpenedIsLoggedAndReturned) {
  dir_.write("cert.pem", "certificate");
  const std::string cert = dir_.path() + "/cert.pem";
  const std::string key = dir_.path() + "/missing.key";
  // Counts the open descriptors of this process. The iterator's own descriptor is part of this
  // count and of the one at the end, so it cancels out.
  std::size_t before = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});

  test::StdoutCapture capture;
  auto error = DropPrivWithTLS(nobody_, 0, cert, key);  // gid 0 is accepted
  // The capture ends before the first assertion, so that a failure message from the test
  // framework, which also goes to standard output, is not swallowed.
  const std::string out = capture.finish();

  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "open " + key + ": No such file or directory");  // the open error itself
  EXPECT_TRUE(error->is(std::errc::no_such_file_or_directory));
  // The time and the source line vary and are matched as digits. The path is escaped before it
  // goes into the pattern, since a "." in it would otherwise match any character; "$&" puts the
  // matched character back behind a backslash.
  const std::regex line(R"(ERROR \[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\] Failed to open file: )" +
                        std::regex_replace(key, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + R"( \(open )" +
                        std::regex_replace(key, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        R"(: No such file or directory\) \[drop_priv\.cpp => priv\.dropPriv:\d+\]\n)");
  // regex_match must cover the whole text, so this also proves that exactly one line was logged.
  EXPECT_TRUE(std::regex_match(out, line)) << out;
  // The certificate opened before the key failed is not left open.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}), before);
}

// The real drop, driven from the helper program: started as root it calls
// the drop, which starts the helper again as the unprivileged account.
class RealDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running as well.
    if (::geteuid() != 0) GTEST_SKIP() << "dropping privileges needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    nobody_uid_ = std::to_string(nobody->pw_uid);
    // What the account's groups are by the C library's reading of the host.
    gid_t groups[64];
    int count = 64;
    // count goes in as the room in the array and comes out as the number of groups. The call
    // returns -1 if the account has more than fit.
    ASSERT_GE(::getgrouplist("nobody", nobody->pw_gid, groups, &count), 0);
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.push_back(std::to_string(groups[i]));
    // Joined with commas because the result is compared as text with the groups line of the
    // child's report.
    for (std::size_t i = 0; i < texts.size(); ++i) nobody_groups_ += (i ? "," : "") + texts[i];

    // A directory only root may enter, a certificate and a key readable only by root.
    dir_.write("server.crt", "CERTIFICATE-BYTES");
    dir_.write("server.key", "KEY-BYTES");
    ASSERT_EQ(::chmod(cert().c_str(), 0644), 0);
    ASSERT_EQ(::chmod(key().c_str(), 0600), 0);
    // The certificate itself is readable by everyone, so it is this directory mode that stops the
    // unprivileged child from opening it by path.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
  }
  std::string cert() const { return dir_.path() + "/server.crt"; }
  std::string key() const { return dir_.path() + "/server.key"; }

  // Starts the helper under its bare name, found on PATH like an installed program.
  zk::test::ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> extra_env = {}) {
    zk::test::ProcessOptions options;
    options.args = std::move(args);
    options.argv0 = "priv_child";
    // The helper's directory comes first, so the bare name resolves there before the system
    // directories are tried.
    options.env = {{"PATH", test::privChildDirectory() + ":/usr/bin:/bin"}};
    for (auto& [k, v] : extra_env) options.env[k] = v;
    return zk::test::run(test::kPrivChild, options);
  }

  zk::test::TempDir dir_;
  std::string nobody_uid_;
  std::string nobody_groups_;
};

TEST_F(RealDrop, ChildRunsAsTheAccountWithCertificateOn3AndKeyOn4) {
  // The last argument tells the child how to end. Group 4242 is unlikely to be the account's own,
  // which lets the gid check tell the given group from the one in the passwd entry.
  const std::vector<std::string> args = {"drop-tls", nobody_uid_, "4242", cert(), key(), "exit:0"};
  // A marker already in the environment is replaced, not repeated.
  auto result = run(args, {{kFdReadMarker, "false"}});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  auto report = test::reportOf(result.out);
  EXPECT_EQ(report["uid"], nobody_uid_ + " euid=" + nobody_uid_);
  EXPECT_EQ(report["gid"], "4242 egid=4242");  // the given group, not the account's own
  EXPECT_EQ(report["groups"], nobody_groups_);
  EXPECT_EQ(report["fds"], "0,1,2,3,4");  // the helper's stray descriptor stayed behind
  EXPECT_EQ(report["marker_count"], "1");
  EXPECT_EQ(report["marker"], "true");
  // The child must see the same command line as its parent, including the bare program name in
  // front, as it runs the same program again.
  std::string same_args = "priv_child";
  for (const auto& a : args) same_args += " " + a;
  EXPECT_EQ(report["args"], same_args);
  EXPECT_EQ(report["cert"], "CERTIFICATE-BYTES");
  EXPECT_EQ(report["key"], "KEY-BYTES");  // mode 0600, owner root, in a directory the child cannot enter
  EXPECT_NE(result.out.find("drop: ok\n"), std::string::npos) << result.out;
}

TEST_F(RealDrop, WithoutTheKeyNothingIsHandedOver) {
  // The empty key breaks the pair, so the hand-over list is empty: no descriptors beyond the
  // standard three and no marker. The child therefore goes by path.
  auto result = run({"drop-tls", nobody_uid_, "65534", cert(), "", "exit:0"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  auto report = test::reportOf(result.out);
  EXPECT_EQ(report["fds"], "0,1,2");
  EXPECT_EQ(report["marker_count"], "0");
  // The child has to open the files itself, and may not.
  EXPECT_EQ(report["cert_error"],
            "could not open file " + cert() + ": open " + cert() + ": Permission denied");
}

TEST_F(RealDrop, DropWithoutFilesKeepsTheEnvironment) {
  auto result = run({"drop", nobody_uid_, "65534", "exit:0"}, {{kFdReadMarker, "false"}});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  auto report = test::reportOf(result.out);
  EXPECT_EQ(report["uid"], nobody_uid_ + " euid=" + nobody_uid_);
  EXPECT_EQ(report["fds"], "0,1,2");
  // The drop leaves the marker as it was, because it is replaced only when files are handed over.
  EXPECT_EQ(report["marker"], "false");
  EXPECT_NE(result.out.find("drop: ok\n"), std::string::npos);
}

TEST_F(RealDrop, HowTheChildEndedIsTheResult) {
  struct Case { const char* action; const char* line; };
  const Case cases[] = {
      {"exit:1", "drop: error: exit status 1\n"},
      {"exit:7", "drop: error: exit status 7\n"},
      {"signal:TERM", "drop: error: signal: Terminated\n"},
  };
  for (const auto& c : cases) {
    auto result = run({"drop-tls", nobody_uid_, "65534", cert(), key(), c.action});
    // 3 is the helper's own status for a drop that returned an error. It differs from the child's
    // 1 and 7, so a child's status passed straight through would be noticed.
    EXPECT_EQ(result.status, 3) << c.action << result.out << result.err;
    EXPECT_NE(result.out.find(c.line), std::string::npos) << result.out;
  }
}

TEST_F(RealDrop, UnopenableCertificateStartsNoChild) {
  const std::string missing = dir_.path() + "/absent.crt";
  auto result = run({"drop-tls", nobody_uid_, "65534", missing, key(), "exit:0"});
  EXPECT_EQ(result.status, 3) << result.out << result.err;
  EXPECT_EQ(result.out.find("uid="), std::string::npos) << result.out;  // no report: no child
  // The text is checked from the closing bracket of the time up to the source line number, because
  // both of those vary.
  EXPECT_NE(result.out.find("] Failed to open file: " + missing + " (open " + missing +
                            ": No such file or directory) [drop_priv.cpp => priv.dropPriv:"),
            std::string::npos)
      << result.out;
  // The same open error that was logged is also what the drop returns to its caller.
  EXPECT_NE(result.out.find("drop: error: open " + missing + ": No such file or directory\n"), std::string::npos);
}

TEST_F(RealDrop, ProgramThatCannotBeFoundIsAStartError) {
  zk::test::ProcessOptions options;
  options.args = {"drop-tls", nobody_uid_, "65534", cert(), key(), "exit:0"};
  // The helper binary exists and runs; it is the name in its first argument that leads nowhere.
  // The start error shows that the drop finds its program by that name and PATH.
  options.argv0 = "zk-no-such-program";
  options.env = {{"PATH", "/usr/bin:/bin"}};
  auto result = zk::test::run(test::kPrivChild, options);
  EXPECT_EQ(result.status, 3) << result.out << result.err;
  EXPECT_NE(result.out.find("drop: error: start zk-no-such-program: executable file not found in PATH\n"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace zk::pkg::priv
