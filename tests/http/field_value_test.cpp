#include "http/field_value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zk::http {
namespace {

// Every length up to a few blocks of the wide step, every position of the
// byte: the blocks, their ends and the bytes after them are all read.
TEST(FieldValue, FindsEveryLineBreakAndNulWhereverItIs) {
  for (std::size_t length = 1; length <= 70; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (char bad : {'\r', '\n', '\0'}) {
        std::string value(length, 'a');
        value[at] = bad;
        EXPECT_TRUE(hasFieldBreak(value)) << "length " << length << ", byte " << int(bad) << " at " << at;
      }
    }
  }
}

// Bytes near the three (a bit apart, or with the high bit set) are no break.
TEST(FieldValue, OtherBytesAreNoBreak) {
  EXPECT_FALSE(hasFieldBreak(""));
  std::string all;
  for (int b = 0; b < 256; ++b) {
    if (b != '\r' && b != '\n' && b != 0) all += static_cast<char>(b);
  }
  for (std::size_t start = 0; start < 16; ++start) {
    EXPECT_FALSE(hasFieldBreak(std::string_view(all).substr(start))) << "from " << start;
  }
  for (char near : {'\x0b', '\x0c', '\x0e', '\x09', '\x01', '\x8a', '\x8d', '\x80', '\xff'}) {
    EXPECT_FALSE(hasFieldBreak(std::string(40, near))) << int(static_cast<unsigned char>(near));
  }
}

}  // namespace
}  // namespace zk::http
