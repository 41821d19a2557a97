/*
 * Checks how user and group names become numeric ids. A name is looked up in the local account
 * file first and handed to getent if that gives no answer; if both fail, the two errors are joined
 * with a comma, the local one first. GetUserGroup resolves the user before the group and stops at
 * the first failure. To control what getent says, some tests change PATH, which leads the lookup
 * to a script or to no getent at all.
 */
#include "pkg/priv/lookup.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include "pkg/test_support.hpp"
#include "support/process.hpp"

namespace zk::pkg::priv {
namespace {

// Digits alone are accepted, with no sign, blank or exponent, and leading zeros don't mean octal:
// "007" is 7. 4294967295 is the largest 32-bit value, so one more is out of range rather than not
// a number.
TEST(ParseId, UnsignedDecimalOf32Bits) {
  struct Case { const char* text; std::uint32_t id; const char* error; };
  const Case cases[] = {
      {"0", 0, nullptr},
      {"65534", 65534, nullptr},
      {"007", 7, nullptr},
      {"4294967295", 4294967295u, nullptr},
      {"4294967296", 0, "invalid id \"4294967296\": out of range"},
      {"99999999999999999999999", 0, "invalid id \"99999999999999999999999\": out of range"},
      {"", 0, "invalid id \"\": not a number"},
      {"-1", 0, "invalid id \"-1\": not a number"},
      {"+1", 0, "invalid id \"+1\": not a number"},
      {" 1", 0, "invalid id \" 1\": not a number"},
      {"1\n", 0, "invalid id \"1\n\": not a number"},
      {"1e3", 0, "invalid id \"1e3\": not a number"},
  };
  for (const auto& c : cases) {
    auto result = parseId(c.text);
    if (c.error == nullptr) {
      ASSERT_FALSE(result.error) << c.text;
      EXPECT_EQ(result.value, c.id);
    } else {
      ASSERT_TRUE(result.error) << c.text;
      EXPECT_EQ(result.error->message(), c.error);
      // A failed parse leaves the value at 0, which is also root's id, so a caller has to look at
      // the error first.
      EXPECT_EQ(result.value, 0u);
    }
  }
}

TEST(GetUserGroup, RealAccounts) {
  const passwd* nobody = ::getpwnam("nobody");
  const group* nogroup = ::getgrnam("nogroup");
  ASSERT_NE(nobody, nullptr);
  ASSERT_NE(nogroup, nullptr);
  // The ids are copied out now, because getpwnam and getgrnam return static storage that later
  // lookups may overwrite.
  const std::uint32_t nobody_uid = nobody->pw_uid;
  const std::uint32_t nogroup_gid = nogroup->gr_gid;

  auto ids = GetUserGroup("nobody", "nogroup");
  ASSERT_FALSE(ids.error) << ids.error->message();
  EXPECT_EQ(ids.value.uid, nobody_uid);
  EXPECT_EQ(ids.value.gid, nogroup_gid);

  // Root's id is returned like any other; refusing it is the drop's job.
  auto root = GetUserGroup("root", "root");
  ASSERT_FALSE(root.error);
  EXPECT_EQ(root.value.uid, 0u);
  EXPECT_EQ(root.value.gid, 0u);
}

TEST(GetUserGroup, UnknownNamesGiveBothLookupErrorsJoined) {
  auto user = GetUserGroup("zk-no-such-user", "zk-no-such-group");
  ASSERT_TRUE(user.error);
  EXPECT_EQ(user.error->message(), "unknown user zk-no-such-user,exit status 2");  // the group was not tried
  EXPECT_EQ(user.value.uid, 0u);
  EXPECT_EQ(user.value.gid, 0u);

  auto group = GetUserGroup("nobody", "zk-no-such-group");
  ASSERT_TRUE(group.error);
  EXPECT_EQ(group.error->message(), "unknown group zk-no-such-group,exit status 2");
  // The uid that was already resolved stays in the result although the call as a whole failed.
  EXPECT_EQ(group.value.uid, ::getpwnam("nobody")->pw_uid);
  EXPECT_EQ(group.value.gid, 0u);

  // A numeric name is a name: getent answers with root's entry, which is not named "0".
  auto numeric = getUser("0");
  ASSERT_TRUE(numeric.error);
  EXPECT_EQ(numeric.error->message(), "unknown user 0,not found");
}

// A stand-in getent on PATH answers for accounts of an outside source.
class OutsideAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script picks its answer by database and name, and exits with 2 for anything else, as the
    // real getent does for an unknown key. zk-warned writes to standard error first, which lands
    // in front of its entry in the combined output.
    dir_.write("getent",
               "#!/bin/sh\n"
               "case \"$1 $2\" in\n"
               "  'passwd zk-directory-user') echo 'zk-directory-user:*:4242:4242:Dir:/:/bin/sh' ;;\n"
               "  'group zk-directory-group') printf 'zk-directory-group:*:4343:\\n' ;;\n"
               "  'passwd zk-warned') echo 'getent: warning' >&2; echo 'zk-warned:*:1:1::/:/bin/sh' ;;\n"
               "  'passwd zk-huge') echo 'zk-huge:*:4294967296:1::/:/bin/sh' ;;\n"
               "  'passwd zk-short') echo 'zk-short:*:77' ;;\n"
               "  *) exit 2 ;;\n"
               "esac\n");
    ASSERT_EQ(::chmod((dir_.path() + "/getent").c_str(), 0755), 0);
  }
  zk::test::TempDir dir_;
  // Must stay declared after dir_, whose path it uses while being initialized. The script's
  // directory comes first and so hides the system's getent.
  test::ScopedEnv path_{"PATH", dir_.path() + ":/usr/bin:/bin"};
};

TEST_F(OutsideAccounts, NamesOnlyGetentKnowsAreResolved) {
  auto ids = GetUserGroup("zk-directory-user", "zk-directory-group");
  ASSERT_FALSE(ids.error) << ids.error->message();
  EXPECT_EQ(ids.value.uid, 4242u);
  EXPECT_EQ(ids.value.gid, 4343u);
  // Local accounts never reach getent.
  auto root = getUser("root");
  // The script would exit with 2 for root, so success here means the local file answered.
  ASSERT_FALSE(root.error);
  EXPECT_EQ(root.value, 0u);
}

TEST_F(OutsideAccounts, AnswersThatDoNotResolve) {
  // An answer without a usable entry counts as an unknown user. zk-huge has a well-formed entry
  // whose id is 2^32, so the range error is returned alone, with no "unknown user" in front.
  struct Case { const char* name; const char* error; };
  const Case cases[] = {
      {"zk-warned", "unknown user zk-warned,not found"},
      {"zk-short", "unknown user zk-short,not found"},
      {"zk-huge", "invalid id \"4294967296\": out of range"},
      {"zk-nobody-knows", "unknown user zk-nobody-knows,exit status 2"},
  };
  for (const auto& c : cases) {
    auto uid = getUser(c.name);
    ASSERT_TRUE(uid.error) << c.name;
    EXPECT_EQ(uid.error->message(), c.error);
    EXPECT_EQ(uid.value, 0u);
  }
}

TEST(LookupId, MissingGetentIsJoinedToTheLocalError) {
  zk::test::TempDir empty;
  // PATH holds a single empty directory, so getent cannot even be started, and that start error
  // takes the second place in the message.
  test::ScopedEnv path("PATH", empty.path());
  auto uid = getUser("zk-no-such-user");
  ASSERT_TRUE(uid.error);
  EXPECT_EQ(uid.error->message(), "unknown user zk-no-such-user,start getent: executable file not found in PATH");
}

TEST(LookupId, UnreadableLocalFileFallsBackToGetent) {
  // The local file can't be opened, while the database name still lets getent answer. When getent
  // fails too, the open error stands where "unknown user" would otherwise be.
  const AccountSource missing_file{"/nonexistent/passwd", 7, "passwd", "user"};
  auto root = lookupId(missing_file, "root");
  ASSERT_FALSE(root.error) << root.error->message();
  EXPECT_EQ(root.value, 0u);
  auto unknown = lookupId(missing_file, "zk-no-such-user");
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->message(), "open /nonexistent/passwd: No such file or directory,exit status 2");
}

}  // namespace
}  // namespace zk::pkg::priv
