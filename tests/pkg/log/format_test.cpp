/*
 * Checks printf-like formatting in which the type of each argument is known. Verbs that fit print
 * the plain value, while those that do not leave a "%!" note in the text, so a faulty log call
 * still yields a readable message.
 */
#include "pkg/log/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "pkg/priv/error.hpp"

namespace zk::pkg::log {
namespace {

TEST(FormatMessage, Verbs) {
  const priv::Error boom("boom");
  EXPECT_EQ(formatMessage("Dropping privileges to user, group: %d %d", std::uint32_t{65534}, std::uint32_t{0}),
            "Dropping privileges to user, group: 65534 0");
  EXPECT_EQ(formatMessage("Failed to open file: %s (%v)", std::string("/k"), boom), "Failed to open file: /k (boom)");
  EXPECT_EQ(formatMessage("%s=%s", "ZENTRIK_CONTROLLER_FD_READ", "true"), "ZENTRIK_CONTROLLER_FD_READ=true");
  EXPECT_EQ(formatMessage("opening file %s from FD:%d", "/c", -1), "opening file /c from FD:-1");
  EXPECT_EQ(formatMessage("%v %v %v", 7, "text", true), "7 text true");
  // An empty optional and nullptr print alike, so an error that may be absent can be passed as it
  // is.
  EXPECT_EQ(formatMessage("%v|%v", std::optional<priv::Error>{}, nullptr), "<nil>|<nil>");
  // Quotes and backslashes get a backslash, a newline becomes "\n", and another control byte its
  // hex form.
  EXPECT_EQ(formatMessage("%q", "a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\x01\"");
  EXPECT_EQ(formatMessage("100%% of %d", 3), "100% of 3");
  EXPECT_EQ(formatMessage("no verbs"), "no verbs");
  EXPECT_EQ(formatMessage("%s", ""), "");
}

// A format that does not fit its arguments keeps every value visible.
TEST(FormatMessage, MismatchesAreShownNotDropped) {
  // The note names the verb, then the type and value. A nullptr has no type to show.
  EXPECT_EQ(formatMessage("%d", "abc"), "%!d(string=abc)");
  EXPECT_EQ(formatMessage("%s", 5), "%!s(int=5)");
  EXPECT_EQ(formatMessage("%d", nullptr), "%!d(<nil>)");
  EXPECT_EQ(formatMessage("%s and %s", "a"), "a and %!s(MISSING)");
  // Arguments left over are gathered in one note at the end, in order.
  EXPECT_EQ(formatMessage("%s", "a", 5, "b"), "a%!(EXTRA int=5, string=b)");
  EXPECT_EQ(formatMessage("%x", 5), "%!x(int=5)");
  EXPECT_EQ(formatMessage("tail %"), "tail %!(NOVERB)");
}

}  // namespace
}  // namespace zk::pkg::log
