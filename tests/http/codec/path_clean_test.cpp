/*
 * Checks path cleaning as plain text work: slashes collapse, dot segments vanish, and a dot-dot
 * removes the segment before it, stopping at the root but staying in front of a relative path.
 * Joining puts a slash between its two parts and gives back the cleaned result.
 */
#include "http/codec/path_clean.hpp"

#include <gtest/gtest.h>

namespace zk::http {
namespace {

TEST(CleanPath, Cases) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"", "."},           {"/", "/"},             {"//", "/"},          {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},  {"/a/b/..", "/a"},      {"/a/b/../", "/a"},   {"/..", "/"},
      {"/../a", "/a"},     {"/a/../../b", "/b"},   {"a/b", "a/b"},       {"../a", "../a"},
      {"a/../..", ".."},   {"./", "."},            {"abc/", "abc"},      {"/a/b/c/../../d", "/a/d"},
      {"/a/...", "/a/..."}, {"/.hidden/x", "/.hidden/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(JoinPath, LeadingSlashOfTheNameStaysInside) {
  EXPECT_EQ(joinPath("/srv/www/", "index.html"), "/srv/www/index.html");
  EXPECT_EQ(joinPath("/srv/www", "/index.html"), "/srv/www/index.html");
  // Cleaning comes after joining, so the two dot-dots consume srv and www: a join does not confine
  // its result to the base.
  EXPECT_EQ(joinPath("/srv/www", "../../etc/passwd"), "/etc/passwd");
  EXPECT_EQ(joinPath("www", "a//b/"), "www/a/b");
  EXPECT_EQ(joinPath("", "x"), "x");
}

}  // namespace
}  // namespace zk::http
