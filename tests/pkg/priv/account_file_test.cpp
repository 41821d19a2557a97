/*
 * Checks lookups in text laid out like the passwd and group files, which is searched as a string
 * and not through the system's account calls. findEntry compares one chosen field and returns the
 * fields of the first fitting line, memberGroupIds collects the groups that list a user, and
 * readAccountFile supplies such text from disk or an error.
 */
#include "pkg/priv/account_file.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace zk::pkg::priv {
namespace {

// The order matters: the second alice must follow the first, and the entry named 1000 has another
// id than that number. The lines between root and Alice are ones a lookup has to pass over.
const char* const kPasswd =
    "# local accounts\n"
    "root:x:0:0:root:/root:/bin/bash\n"
    "+nisuser:x:900:900:::\n"
    "-blocked:x:901:901:::\n"
    ":x:902:902:::\n"
    "short:x:903\n"
    "\n"
    "Alice:x:1000:1000::/home/Alice:/bin/sh\n"
    "alice:x:1001:100:Alice:/home/alice:/bin/sh\n"
    "1000:x:1002:100::/home/n:/bin/sh\n"
    "alice:x:1003:100:second entry:/:/bin/sh\n";

TEST(FindEntry, MatchesTheNameExactly) {
  struct Case { const char* name; const char* id; };
  // Alice has the id 1000, so the answer 1002 for the name "1000" shows that the id field was not
  // consulted.
  const Case cases[] = {
      {"root", "0"}, {"alice", "1001"}, {"Alice", "1000"},  // case-sensitive, first entry wins
      {"1000", "1002"},                                      // a numeric name is a name, not an id
  };
  for (const auto& c : cases) {
    auto entry = findEntry(kPasswd, 0, c.name, kPasswdFields);
    ASSERT_TRUE(entry) << c.name;
    EXPECT_EQ((*entry)[kIdField], c.id) << c.name;
  }
}

TEST(FindEntry, PassesOverWhatIsNoAccount) {
  // Names are neither trimmed nor folded to one case. "+nisuser" fails even though a line starts
  // with just that, and "short" fails because its line has too few fields.
  for (const char* name : {"nisuser", "+nisuser", "blocked", "", "short", " alice", "alice ", "ALICE", "#"}) {
    EXPECT_FALSE(findEntry(kPasswd, 0, name, kPasswdFields)) << '"' << name << '"';
  }
}

TEST(FindEntry, ByNumericId) {
  auto entry = findEntry(kPasswd, kIdField, "1001", kPasswdFields);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)[0], "alice");
  EXPECT_EQ((*entry)[kPrimaryGroupField], "100");
  // Ids are compared as text, so a leading zero prevents a match.
  EXPECT_FALSE(findEntry(kPasswd, kIdField, "01001", kPasswdFields));
}

TEST(FindEntry, GroupWithEmptyMemberListHasFourFields) {
  // The last colon opens an empty fourth field. Without it the line has three and is not taken as
  // a group.
  auto entry = findEntry("staff:x:1000:\n", 0, "staff", kGroupFields);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)[kIdField], "1000");
  EXPECT_FALSE(findEntry("staff:x:1000\n", 0, "staff", kGroupFields));
}

TEST(MemberGroupIds, GroupsListingTheUser) {
  const char* groups =
      "users:x:100:alice\n"
      "wheel:x:10:bob,alice,carol\n"
      "staff:x:50:\n"
      "audio:x:29:alicex,xalice\n"
      "video:x:44:bob,alice\n";
  // The ids keep the order of the file and are not sorted. Members are compared as whole names, so
  // alicex and xalice do not bring in 29.
  EXPECT_EQ(memberGroupIds(groups, "alice"), (std::vector<std::string>{"100", "10", "44"}));
  EXPECT_TRUE(memberGroupIds(groups, "dave").empty());
}

TEST(ReadAccountFile, ContentOrOpenError) {
  zk::test::TempDir dir;
  dir.write("passwd", kPasswd);
  auto read = readAccountFile(dir.path() + "/passwd");
  ASSERT_FALSE(read.error);
  // The text comes back unchanged, comments and odd lines included; choosing among them is left to
  // findEntry.
  EXPECT_EQ(read.value, kPasswd);
  auto missing = readAccountFile(dir.path() + "/absent");
  ASSERT_TRUE(missing.error);
  // The message names the call and the path before the system's reason.
  EXPECT_EQ(missing.error->message(), "open " + dir.path() + "/absent: No such file or directory");
}

}  // namespace
}  // namespace zk::pkg::priv
