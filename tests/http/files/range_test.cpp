// Range header parsing against a representation of known size.
#include "http/files/range.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zk::http {
namespace {

struct RangeCase {
  std::string header;
  std::uint64_t size;
  RangeOutcome outcome;
  // Each range is an offset and a length, while the header names first and last positions, both
  // included: 2-5 becomes {2, 4}, since 5 - 2 + 1 = 4.
  std::vector<ByteRange> ranges;
};

// googletest finds this by argument-dependent lookup and uses it to show the parameter, so a
// failing row is named by its header and size.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << '"' << c.header << "\" size " << c.size; }

class ParseRange : public testing::TestWithParam<RangeCase> {};

TEST_P(ParseRange, Decides) {
  const RangeCase& c = GetParam();
  RangeRequest got = parseRange(c.header, c.size);
  EXPECT_EQ(got.outcome, c.outcome);
  // This also holds the list to being empty whenever the outcome is not Partial.
  EXPECT_EQ(got.ranges, c.ranges);
}

constexpr auto kWhole = RangeOutcome::Whole;
constexpr auto kPartial = RangeOutcome::Partial;
constexpr auto kNone = RangeOutcome::Unsatisfiable;

// A malformed element voids the whole header, but one that lies past the end drops only itself.
// Numbers too large for 64 bits are still valid: as an end they are cut to the last byte, as a
// start they lie past the file. The sum of the lengths decides about overlaps: 0-5,3-9 asks for 6
// + 7 = 13 of 10 bytes and is ignored, while 0-4,5-9 asks for exactly 10 and is honoured.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRange,
    testing::Values(
        // Single ranges.
        RangeCase{"bytes=0-0", 10, kPartial, {{0, 1}}},
        RangeCase{"bytes=2-5", 10, kPartial, {{2, 4}}},
        RangeCase{"bytes=5-", 10, kPartial, {{5, 5}}},
        RangeCase{"bytes=5-100", 10, kPartial, {{5, 5}}},
        RangeCase{"bytes=-3", 10, kPartial, {{7, 3}}},
        RangeCase{"bytes=-100", 10, kPartial, {{0, 10}}},
        RangeCase{"bytes=9-9", 10, kPartial, {{9, 1}}},
        RangeCase{"BYTES=1-2", 10, kPartial, {{1, 2}}},
        RangeCase{"bytes= 1 - 2 ", 10, kPartial, {{1, 2}}},
        RangeCase{"bytes=0-99999999999999999999999", 10, kPartial, {{0, 10}}},
        RangeCase{"bytes=-99999999999999999999999", 10, kPartial, {{0, 10}}},
        // Several ranges, request order kept, empty list elements tolerated.
        RangeCase{"bytes=0-1, 4-5", 10, kPartial, {{0, 2}, {4, 2}}},
        RangeCase{"bytes=8-,0-1", 10, kPartial, {{8, 2}, {0, 2}}},
        RangeCase{"bytes=0-1,,4-5,", 10, kPartial, {{0, 2}, {4, 2}}},
        RangeCase{"bytes=0-4,5-9", 10, kPartial, {{0, 5}, {5, 5}}},
        // Unsatisfiable ranges are dropped; none left is 416.
        RangeCase{"bytes=0-1,20-30", 10, kPartial, {{0, 2}}},
        RangeCase{"bytes=10-", 10, kNone, {}},
        RangeCase{"bytes=10-20,30-40", 10, kNone, {}},
        RangeCase{"bytes=-0", 10, kNone, {}},
        RangeCase{"bytes=99999999999999999999999-", 10, kNone, {}},
        // Ignored: the whole file is sent.
        RangeCase{"items=0-1", 10, kWhole, {}},
        RangeCase{"bytes", 10, kWhole, {}},
        RangeCase{"bytes=", 10, kWhole, {}},
        RangeCase{"bytes=,", 10, kWhole, {}},
        RangeCase{"bytes=5-2", 10, kWhole, {}},
        RangeCase{"bytes=a-b", 10, kWhole, {}},
        RangeCase{"bytes=1", 10, kWhole, {}},
        RangeCase{"bytes=-", 10, kWhole, {}},
        RangeCase{"bytes=+1-2", 10, kWhole, {}},
        RangeCase{"bytes=0-1;2-3", 10, kWhole, {}},
        RangeCase{"bytes=0-1,x", 10, kWhole, {}},
        RangeCase{"bytes =0-1", 10, kWhole, {}},
        RangeCase{"bytes=0-0", 0, kWhole, {}},
        RangeCase{"bytes=-1", 0, kWhole, {}},
        // Overlapping or repeated ranges that add up to more than the file.
        RangeCase{"bytes=0-,0-", 10, kWhole, {}},
        RangeCase{"bytes=0-5,3-9", 10, kWhole, {}},
        RangeCase{"bytes=-10,0-0", 10, kWhole, {}},
        RangeCase{"bytes=0-0,0-0,0-0", 10, kPartial, {{0, 1}, {0, 1}, {0, 1}}}));

// Makes n separate ranges of one byte each; for n = 3 the header is "bytes=0-0,1-1,2-2".
std::string manyRanges(int n) {
  std::string h = "bytes=";
  for (int i = 0; i < n; ++i) h += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
  return h;
}

TEST(ParseRange, HonoursUpToTheLimitAndIgnoresMore) {
  // The size of 1000 has to stay above the number of ranges. Then each range lies inside the file
  // and their sum stays below its size, so that only their count can change the outcome.
  RangeRequest at_limit = parseRange(manyRanges(static_cast<int>(kMaxRanges)), 1000);
  EXPECT_EQ(at_limit.outcome, RangeOutcome::Partial);
  EXPECT_EQ(at_limit.ranges.size(), kMaxRanges);
  EXPECT_EQ(parseRange(manyRanges(static_cast<int>(kMaxRanges) + 1), 1000).outcome, RangeOutcome::Whole);
}

}  // namespace
}  // namespace zk::http
