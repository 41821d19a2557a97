// The header set: order, case-insensitive names, and storage reused after clear().
#include "http/headers.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace zk::http {
namespace {

// Flattens the set in iteration order, so that one string comparison checks the order, the stored
// spelling and the values together.
std::string fields(const Headers& h) {
  std::string out;
  for (const HeaderField& f : h) out += f.name + "=" + f.value + ";";
  return out;
}

TEST(Headers, KeepsOrderAndFindsNamesWhateverTheirCase) {
  Headers h;
  h.add("Accept", "a");
  h.add("X-Long", std::string(40, 'l'));
  h.add("accept", "b");
  h.add("Host", "h");
  EXPECT_EQ(h.values("ACCEPT"), (std::vector<std::string_view>{"a", "b"}));
  // Takes out both Accept and accept, one at the front and one between the others; the two that
  // remain must keep their order.
  h.remove("Accept");
  EXPECT_EQ(fields(h), "X-Long=" + std::string(40, 'l') + ";Host=h;");
  // Finds Host despite the case and keeps its place, but takes on the new spelling: Host=h becomes
  // host=other and the size stays 2.
  h.set("host", "other");
  EXPECT_EQ(fields(h), "X-Long=" + std::string(40, 'l') + ";host=other;");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_FALSE(h.has("Accept"));
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.begin(), h.end());
  EXPECT_FALSE(h.get("host").has_value());
  h.add("Accept", "c");
  EXPECT_EQ(fields(h), "Accept=c;");
}

TEST(Headers, ASetReusedAfterClearKeepsItsFieldsStorage) {
  const std::string long_value(100, 'v');
  Headers h;
  h.add("User-Agent", long_value);
  h.add("Cookie", long_value);
  for (int round = 0; round < 3; ++round) {
    h.clear();
    h.add("Host", "h");
    h.add("X-Short", "s");
    // The storage that held the long values holds the new ones: nothing to allocate for them.
    ASSERT_EQ(h.size(), 2u);
    // The value is one character long, yet its string must still have room for 100: clear() has to
    // leave the strings alive, not destroy them.
    EXPECT_GE(h.begin()->value.capacity(), long_value.size()) << "round " << round;
    EXPECT_GE(std::next(h.begin())->value.capacity(), long_value.size()) << "round " << round;
    EXPECT_EQ(h.get("host"), "h");
    // A removed field's storage is kept too.
    h.remove("Host");
    // With Host gone, X-Short moves to the front and Cookie becomes the second field. Its
    // one-character value must again sit in a string with room for 100, the one Host gave up.
    h.add("Cookie", "c");
    EXPECT_EQ(fields(h), "X-Short=s;Cookie=c;");
    EXPECT_GE(std::next(h.begin())->value.capacity(), long_value.size()) << "round " << round;
    h.clear();
    // Long values go back in so that the next round also starts from two fields of 100 characters.
    h.add("User-Agent", long_value);
    h.add("Cookie", long_value);
  }
}

TEST(Headers, AMovedFromSetIsEmptyAndTakesNewFields) {
  Headers from;
  from.add("Host", "h");
  from.add("X-Long", std::string(40, 'l'));
  Headers to = std::move(from);
  EXPECT_EQ(fields(to), "Host=h;X-Long=" + std::string(40, 'l') + ";");
  EXPECT_TRUE(from.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
  EXPECT_EQ(from.begin(), from.end());
  EXPECT_FALSE(from.has("Host"));
  from.add("Accept", "a");
  EXPECT_EQ(fields(from), "Accept=a;");

  Headers assigned;
  // The target already holds a field, so a size of 2 rather than 3 shows that assignment replaces
  // what was there.
  assigned.add("Old", "o");
  assigned = std::move(to);
  EXPECT_EQ(assigned.size(), 2u);
  EXPECT_TRUE(to.empty());  // NOLINT(bugprone-use-after-move)
  to.add("Cookie", "c");
  EXPECT_EQ(fields(to), "Cookie=c;");
}

}  // namespace
}  // namespace zk::http
