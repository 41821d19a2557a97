/*
 * Runs a table of names through canonicalHeaderName: each part between dashes gets a capital first
 * letter and lowercase rest, while a name holding a space or colon comes back unchanged.
 */
#include "http/header_name.hpp"

#include <gtest/gtest.h>

namespace zk::http {
namespace {

TEST(CanonicalHeaderName, Cases) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"x-csrf-token", "X-Csrf-Token"}, {"SET-COOKIE", "Set-Cookie"}, {"vary", "Vary"},
      {"a--b", "A--B"},                 {"-x", "-X"},                 {"",""},
      {"bad name", "bad name"},         {"x:y", "x:y"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zk::http
