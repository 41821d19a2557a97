// Request targets as they arrive on the request line, taken apart.
#include "http/codec/request_target.hpp"

#include <gtest/gtest.h>
#include <utility>

namespace zk::http {
namespace {

// One row of the table: the first two fields are the input, the rest the expected parts. The path
// is the decoded raw_path, while the query is compared only as written. A separate flag is needed
// because "/search?" and "/search" both have an empty query.
struct TargetCase {
  std::string target;
  bool connect;
  std::string scheme, authority, raw_path, path, raw_query;
  bool has_query;
};

class ValidTargets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ValidTargets, AreTakenApart) {
  const TargetCase& c = GetParam();
  auto t = parseRequestTarget(c.target, c.connect);
  // A refused target has no parts to read, so the test must stop here rather than go on to the
  // comparisons.
  ASSERT_TRUE(t.has_value()) << c.target;
  EXPECT_EQ(t->scheme, c.scheme);
  EXPECT_EQ(t->authority, c.authority);
  EXPECT_EQ(t->raw_path, c.raw_path);
  EXPECT_EQ(t->path, c.path);
  EXPECT_EQ(t->raw_query, c.raw_query);
  EXPECT_EQ(t->has_query, c.has_query);
}

// The rows fix what is changed and what is kept. In "/a%20b/c%2Fd" the decoded path gains a real
// slash, so only raw_path still shows that it was escaped; a plus sign stays a plus. The first
// question mark starts the query and later ones belong to it. A scheme is lowercased, but the
// authority keeps its case and loses any userinfo. An absolute target without a path leaves both
// paths empty instead of supplying "/".
INSTANTIATE_TEST_SUITE_P(
    RequestTarget, ValidTargets,
    ::testing::Values(
        TargetCase{"/", false, "", "", "/", "/", "", false},
        TargetCase{"/a%20b/c%2Fd?x=1&y=%20", false, "", "", "/a%20b/c%2Fd", "/a b/c/d", "x=1&y=%20", true},
        TargetCase{"/a+b", false, "", "", "/a+b", "/a+b", "", false},
        TargetCase{"/search?", false, "", "", "/search", "/search", "", true},
        TargetCase{"/a?b?c", false, "", "", "/a", "/a", "b?c", true},
        TargetCase{"/%7Euser/%e4", false, "", "", "/%7Euser/%e4", "/~user/\xe4", "", false},
        TargetCase{"*", false, "", "", "*", "*", "", false},
        TargetCase{"HTTP://Example.test:8080/p%41th?q", false, "http", "Example.test:8080", "/p%41th", "/pAth", "q",
                   true},
        TargetCase{"https://user:pw@example.test/x", false, "https", "example.test", "/x", "/x", "", false},
        TargetCase{"http://example.test", false, "http", "example.test", "", "", "", false},
        TargetCase{"http://[::1]:80?x", false, "http", "[::1]:80", "", "", "x", true},
        TargetCase{"example.test:443", true, "", "example.test:443", "", "", "", false}));

TEST(RequestTarget, RefusesMalformedTargets) {
  // A number sign is refused in the path, the query and the authority alike, and an escaped NUL as
  // well as raw control bytes. The bare "example.test:443" fails here only because the connect
  // flag is left off; the table above accepts it with the flag set.
  for (std::string target : {"", "a/b", "/a%zz", "/a%2", "/a%00b", "/a\x01", "/a\x7f", "http:/x", "://x/",
                             "1http://x/", "http://ex ample/", "http://exa\"mple/", "example.test:443", "/a#b",
                             "/api/v1/users#/auth/login", "/p?q#f", "#", "http://example.test/x#y",
                             "http://exa#mple/"}) {
    EXPECT_FALSE(parseRequestTarget(target).has_value()) << target;
  }
  EXPECT_FALSE(parseRequestTarget("exa mple:443", true).has_value());
  EXPECT_FALSE(parseRequestTarget("example.test#x:443", true).has_value());
}

TEST(RequestTarget, QueryEscapesAreNotCheckedOrDecoded) {
  // The same "%zz" and "%00" make a target malformed when they stand in its path.
  auto t = parseRequestTarget("/p?a=%zz%00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->raw_query, "a=%zz%00");
}

// A connection parses every request's target into the same object: nothing
// of an earlier target may stay in it.
TEST(RequestTarget, ParsedIntoAnObjectInUseGivesWhatAFreshParseGives) {
  RequestTarget reused;
  // The order matters: a target that fills every part comes first, so "/plain" has to clear the
  // scheme, authority and query left behind.
  const std::pair<std::string_view, bool> targets[] = {
      {"http://Example.test:8080/a%20b?q=1", false}, {"/plain", false}, {"/x?", false},
      {"example.test:443", true}, {"/a%2Fb", false}, {"/bad%zz", false}, {"*", false},
      {"HTTPS://h/long/path/that/needs/its/own/storage?and=a&query=too", false}, {"/", false},
  };
  for (const auto& [target, connect] : targets) {
    const auto fresh = parseRequestTarget(target, connect);
    ASSERT_EQ(parseRequestTarget(target, connect, reused), fresh.has_value()) << target;
    // After a refusal the parts are not compared, but the next target, "*", must still come out
    // right in the same object.
    if (!fresh) continue;
    EXPECT_EQ(reused.scheme, fresh->scheme) << target;
    EXPECT_EQ(reused.authority, fresh->authority) << target;
    EXPECT_EQ(reused.raw_path, fresh->raw_path) << target;
    EXPECT_EQ(reused.path, fresh->path) << target;
    EXPECT_EQ(reused.raw_query, fresh->raw_query) << target;
    EXPECT_EQ(reused.has_query, fresh->has_query) << target;
  }
}

TEST(IsValidHost, AcceptsNamesAddressesAndPorts) {
  for (std::string host : {"example.test", "example.test:8080", "127.0.0.1:1", "[::1]:8080", "[fe80::1%25eth0]", "a_b-c~"}) {
    EXPECT_TRUE(isValidHost(host)) << host;
  }
  // Each of these has one byte that would end the host, split it from something else or break the
  // header line.
  for (std::string host : {"a b", "a/b", "a\"b", "a\r\nb", "a@b", "a?b", "a#b", "a\\b"}) {
    EXPECT_FALSE(isValidHost(host)) << host;
  }
}

}  // namespace
}  // namespace zk::http
