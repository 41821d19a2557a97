/*
 * Checks that maskToken and unmaskToken undo each other around a fixed 32-byte token. The masked
 * form is 64 bytes, the pad and then the token XORed with it, carried as base64. The tests take
 * that layout apart, vary the pad, and then give unmaskToken input of other lengths and alphabets.
 */
#include "middleware/csrf_token.hpp"

#include <gtest/gtest.h>

#include "middleware/base64.hpp"

namespace zk::middleware::csrf {
namespace {

const std::string kToken(32, '\x5a');

std::string pad(char fill) { return std::string(32, fill); }

TEST(MaskToken, IsPadThenXorInStandardBase64) {
  std::string masked = maskToken(kToken, pad('\x0f'));
  // 64 bytes are 21 groups of three and one byte over: 22 groups of four characters make 88, and
  // the lone byte leaves "==" at the end.
  EXPECT_EQ(masked.size(), 88u);
  EXPECT_TRUE(masked.ends_with("=="));
  auto bytes = base64Decode(masked);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->substr(0, 32), pad('\x0f'));
  EXPECT_EQ(bytes->substr(32), std::string(32, '\x55'));  // 0x5a ^ 0x0f
}

TEST(MaskToken, EveryPadUnmasksToTheSameToken) {
  std::string a = maskToken(kToken, pad('\x01'));
  std::string b = maskToken(kToken, pad('\x02'));
  EXPECT_NE(a, b);
  EXPECT_EQ(unmaskToken(a), kToken);
  EXPECT_EQ(unmaskToken(b), kToken);
}

TEST(UnmaskToken, RefusesWrongLengthsAndNonBase64) {
  EXPECT_FALSE(unmaskToken(base64Encode(std::string(63, 'a'))));
  EXPECT_FALSE(unmaskToken(base64Encode(std::string(65, 'a'))));
  EXPECT_FALSE(unmaskToken(base64Encode(std::string(32, 'a'))));
  EXPECT_FALSE(unmaskToken(""));
  EXPECT_FALSE(unmaskToken("not base64!"));
  // The URL-safe alphabet is not the masked token's.
  std::string masked = maskToken(kToken, pad('\xff'));
  // Bytes of 0xff encode to '/', so the swap below really changes the text. Without a '/' or '+'
  // the string would stay valid and the last check would prove nothing.
  ASSERT_NE(masked.find('/'), std::string::npos);
  std::string url_safe = masked;
  for (char& c : url_safe) {
    if (c == '/') c = '_';
    if (c == '+') c = '-';
  }
  EXPECT_FALSE(unmaskToken(url_safe));
}

}  // namespace
}  // namespace zk::middleware::csrf
