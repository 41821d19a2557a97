#include "middleware/base64.hpp"

#include <gtest/gtest.h>

namespace zk::middleware {
namespace {

TEST(Base64, KnownVectorsBothAlphabets) {
  struct Case { std::string bytes; const char* standard; const char* url_safe; };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg=="},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.standard);
    EXPECT_EQ(base64Encode(c.bytes, Base64Alphabet::UrlSafe), c.url_safe);
    EXPECT_EQ(base64Decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(base64Decode(c.url_safe, Base64Alphabet::UrlSafe), c.bytes) << c.url_safe;
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n < 6; ++n) {
    std::string bytes = all.substr(n);
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    EXPECT_EQ(base64Decode(base64Encode(bytes, Base64Alphabet::UrlSafe), Base64Alphabet::UrlSafe), bytes);
  }
}

TEST(Base64, RefusesMalformedText) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "=Zg=", "Zg==Zg==", "Zm9v\n", "Zm 9", "-_-_", "Zm9v!A=="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
  EXPECT_FALSE(base64Decode("+/+/", Base64Alphabet::UrlSafe).has_value());
}

}  // namespace
}  // namespace zk::middleware
