/*
 * Checks that form pairs are sorted by name alone and percent-encoded, with a space written as a
 * plus sign.
 */
#include "http/codec/form_encode.hpp"

#include <gtest/gtest.h>

namespace zk::http {
namespace {

TEST(EncodeFormSorted, SortsByNameKeepingValueOrder) {
  // code=c stays ahead of code=b: sorting by value too would swap them.
  EXPECT_EQ(encodeFormSorted({{"state", "s"}, {"code", "c"}, {"callback", "https://h/api/v1/orgs/_ID_/callback"},
                              {"code", "b"}}),
            "callback=https%3A%2F%2Fh%2Fapi%2Fv1%2Forgs%2F_ID_%2Fcallback&code=c&code=b&state=s");
  EXPECT_EQ(encodeFormSorted({}), "");
  EXPECT_EQ(encodeFormSorted({{"a b", "x+y&z=~"}}), "a+b=x%2By%26z%3D~");
  EXPECT_EQ(queryEscape("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace zk::http
