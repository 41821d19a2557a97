// Precondition headers and their order.
#include "http/files/conditional.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zk::http {
namespace {

constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// HTTP dates count whole seconds, so one second to either side is the closest a date can come to
// the modification time: 784111776 and 784111778.
constexpr const char* kAtModified = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

// An empty etag means that the file has no current tag, which is different from a tag that fails
// to match. The modification time is not in the row, since every row uses the same one.
struct PreconditionCase {
  const char* what;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> etag;
  Precondition expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type; without it a failing row would be printed as raw bytes.
void PrintTo(const PreconditionCase& c, std::ostream* os) { *os << c.what; }

class EvaluatePreconditions : public testing::TestWithParam<PreconditionCase> {};

TEST_P(EvaluatePreconditions, Decides) {
  const PreconditionCase& c = GetParam();
  Headers h;
  // Headers are added in row order, yet the outcome has to follow the precedence of the
  // conditions.
  for (const auto& [n, v] : c.headers) h.add(n, v);
  Validators current;
  current.last_modified = kModified;
  if (c.etag) current.etag = *c.etag;
  EXPECT_EQ(evaluatePreconditions(c.method, h, current), c.expected);
}

constexpr auto kGo = Precondition::Proceed;
constexpr auto k304 = Precondition::NotModified;
constexpr auto k412 = Precondition::PreconditionFailed;
const std::optional<std::string> kNoTag;

// If-Match is decided first and makes If-Unmodified-Since irrelevant; If-None-Match comes next and
// does the same to If-Modified-Since. In "If-Match overrides IUS" the tag matches, so a date one
// second too early, which alone gives 412, is not consulted. If-Match needs strong tags on both
// sides, while If-None-Match ignores the weak mark. A matching If-None-Match gives 304 on GET but
// 412 on PUT and POST. Equal dates count as unmodified, and unparsable ones are ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, EvaluatePreconditions,
    testing::Values(
        PreconditionCase{"no conditions", "GET", {}, kNoTag, kGo},
        PreconditionCase{"IMS equal", "GET", {{"If-Modified-Since", kAtModified}}, kNoTag, k304},
        PreconditionCase{"IMS later", "GET", {{"If-Modified-Since", kAfter}}, kNoTag, k304},
        PreconditionCase{"IMS earlier", "GET", {{"If-Modified-Since", kBefore}}, kNoTag, kGo},
        PreconditionCase{"IMS on HEAD", "HEAD", {{"If-Modified-Since", kAtModified}}, kNoTag, k304},
        PreconditionCase{"IMS ignored on POST", "POST", {{"If-Modified-Since", kAtModified}}, kNoTag, kGo},
        PreconditionCase{"IMS unparsable", "GET", {{"If-Modified-Since", "yesterday"}}, kNoTag, kGo},
        PreconditionCase{"IMS in RFC 850 form", "GET", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}},
                         kNoTag, k304},
        PreconditionCase{"IUS earlier fails", "GET", {{"If-Unmodified-Since", kBefore}}, kNoTag, k412},
        PreconditionCase{"IUS equal passes", "PUT", {{"If-Unmodified-Since", kAtModified}}, kNoTag, kGo},
        PreconditionCase{"IUS unparsable ignored", "GET", {{"If-Unmodified-Since", "x"}}, kNoTag, kGo},
        PreconditionCase{"If-Match star", "GET", {{"If-Match", "*"}}, kNoTag, kGo},
        PreconditionCase{"If-Match without current tag", "GET", {{"If-Match", "\"a\""}}, kNoTag, k412},
        PreconditionCase{"If-Match in list", "GET", {{"If-Match", "\"x\", \"a\""}}, "\"a\"", kGo},
        PreconditionCase{"If-Match weak never matches", "GET", {{"If-Match", "W/\"a\""}}, "\"a\"", k412},
        PreconditionCase{"If-Match against weak current", "GET", {{"If-Match", "\"a\""}}, "W/\"a\"", k412},
        PreconditionCase{"If-Match overrides IUS", "GET",
                         {{"If-Match", "\"a\""}, {"If-Unmodified-Since", kBefore}}, "\"a\"", kGo},
        PreconditionCase{"If-Match failure beats INM", "GET",
                         {{"If-Match", "\"b\""}, {"If-None-Match", "\"a\""}}, "\"a\"", k412},
        PreconditionCase{"INM match", "GET", {{"If-None-Match", "\"a\""}}, "\"a\"", k304},
        PreconditionCase{"INM weak match", "GET", {{"If-None-Match", "W/\"a\""}}, "\"a\"", k304},
        PreconditionCase{"INM no match", "GET", {{"If-None-Match", "\"b\""}}, "\"a\"", kGo},
        PreconditionCase{"INM star", "GET", {{"If-None-Match", "*"}}, kNoTag, k304},
        PreconditionCase{"INM star on PUT", "PUT", {{"If-None-Match", "*"}}, kNoTag, k412},
        PreconditionCase{"INM match on POST", "POST", {{"If-None-Match", "\"a\""}}, "\"a\"", k412},
        PreconditionCase{"INM overrides IMS", "GET",
                         {{"If-None-Match", "\"b\""}, {"If-Modified-Since", kAfter}}, "\"a\"", kGo},
        PreconditionCase{"INM without current tag leaves IMS unused", "GET",
                         {{"If-None-Match", "\"b\""}, {"If-Modified-Since", kAfter}}, kNoTag, kGo},
        PreconditionCase{"IUS failure beats IMS", "GET",
                         {{"If-Unmodified-Since", kBefore}, {"If-Modified-Since", kAfter}}, kNoTag, k412}));

TEST(EvaluatePreconditions, DatesNeedAModificationTime) {
  // With a known modification time the first date would give 304 and the second 412, so Proceed
  // shows that both were skipped.
  Headers h;
  h.add("If-Modified-Since", kAfter);
  h.add("If-Unmodified-Since", kBefore);
  EXPECT_EQ(evaluatePreconditions("GET", h, Validators{}), Precondition::Proceed);
}

TEST(EtagListMatches, ReadsListsStrictly) {
  EXPECT_TRUE(etagListMatches(" \"a\" ,\"b\"", "\"b\"", true));
  // An empty quoted tag is a real tag and can match.
  EXPECT_TRUE(etagListMatches("\"\"", "\"\"", true));
  EXPECT_FALSE(etagListMatches("\"a", "\"a\"", false));
  // Even identical text does not match when it lacks the quotes of a tag.
  EXPECT_FALSE(etagListMatches("a", "a", false));
  // The missing comma ends the reading of the list, so the matching tag behind it is not reached.
  EXPECT_FALSE(etagListMatches("\"x\" \"a\"", "\"a\"", false));
  EXPECT_FALSE(etagListMatches("\"a\"", std::nullopt, false));
  // A star matches without any current tag, unlike the list of tags just above.
  EXPECT_TRUE(etagListMatches("*", std::nullopt, true));
}

TEST(IfRangeAllowsPartial, ComparesStronglyOrByExactDate) {
  Validators current;
  current.last_modified = kModified;
  current.etag = "\"v1\"";
  // A null argument stands for a request without If-Range, which puts no condition on sending a
  // part.
  auto allows = [&](const char* if_range) {
    Headers h;
    if (if_range) h.add("If-Range", if_range);
    return ifRangeAllowsPartial(h, current);
  };
  EXPECT_TRUE(allows(nullptr));
  EXPECT_TRUE(allows("\"v1\""));
  EXPECT_FALSE(allows("\"v2\""));
  // The weak mark alone makes the difference here, as the quoted text equals the current tag.
  EXPECT_FALSE(allows("W/\"v1\""));
  // If-Range takes a single tag, so a list is refused even though its first member matches.
  EXPECT_FALSE(allows("\"v1\", \"v2\""));
  EXPECT_TRUE(allows(kAtModified));
  // The date must be equal: a later one is refused too, although If-Modified-Since would treat it
  // as unmodified.
  EXPECT_FALSE(allows(kAfter));
  EXPECT_FALSE(allows(kBefore));
  EXPECT_FALSE(allows("*"));
  EXPECT_FALSE(allows("garbage"));
}

}  // namespace
}  // namespace zk::http
