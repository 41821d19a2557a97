/*
 * Checks isTokenChar against a list of separators for all 256 byte values, then isToken on whole
 * strings.
 */
#include "http/token_char.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zk::http {
namespace {

TEST(TokenChar, VisibleAsciiButTheSeparatorsIsToken) {
  const std::string separators = "()<>@,;:\\\"/[]?={}";
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 0x80 on become negative and must still be refused.
    const char c = static_cast<char>(b);
    const bool expected = b > 0x20 && b < 0x7f && separators.find(c) == std::string::npos;
    EXPECT_EQ(isTokenChar(c), expected) << "byte " << b;
  }
  EXPECT_TRUE(isToken("Content-Type"));
  EXPECT_TRUE(isToken("x!#$%&'*+-.^_`|~1"));
  for (const char* not_token : {"", "Content Type", "a:b", "caf\xc3\xa9", "a\tb"}) {
    EXPECT_FALSE(isToken(not_token)) << not_token;
  }
}

}  // namespace
}  // namespace zk::http
