/*
 * Compares the base64 encoder and decoder with known vectors, with a slow reference encoder and
 * with each other, for the standard and the URL-safe alphabet. Inputs are swept over lengths,
 * start positions and byte values so that each padding form occurs. The decoder must refuse
 * malformed text by returning no value, and the two functions that write into a caller's storage
 * must agree with the plain encoder.
 */
#include "middleware/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zk::middleware {
namespace {

TEST(Base64, KnownVectorsBothAlphabets) {
  struct Case { std::string bytes; const char* standard; const char* url_safe; };
  // The last case tells the alphabets apart: fb ff bf splits into the six-bit values 62, 63, 62,
  // 63, the two symbols in which they differ.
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

// Every length up to a few steps of the encoder's widest one, every byte
// value in every position: the output is what taking the input six bits at a
// time gives.
TEST(Base64, EncodesAsSixBitsAtATime) {
  constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The reference encoder. For "f" (01100110) it takes 011001 = 25, which is "Z", then 10 filled
  // up with zeros = 32, which is "g", and pads to "Zg==".
  auto bitByBit = [&](std::string_view bytes) {
    std::string out;
    std::size_t bits = bytes.size() * 8;
    for (std::size_t at = 0; at < bits; at += 6) {
      unsigned v = 0;
      for (std::size_t b = at; b < at + 6; ++b) {
        // Bits are taken from the top of each byte downwards, and those past the end count as
        // zero.
        unsigned bit = b < bits ? (static_cast<unsigned char>(bytes[b / 8]) >> (7 - b % 8)) & 1u : 0u;
        v = v << 1 | bit;
      }
      out += kStandard[v];
    }
    while (out.size() % 4 != 0) out += '=';
    return out;
  };
  std::string source;
  // 167 is odd, so each run of 256 steps produces every byte value once; adding i / 256 shifts the
  // later runs so that they do not repeat the first.
  for (int i = 0; i < 3 * 256; ++i) source += static_cast<char>((i * 167 + i / 256) % 256);
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::size_t start = 0; start + n <= source.size(); start += 37) {
      std::string_view bytes(source.data() + start, n);
      ASSERT_EQ(base64Encode(bytes), bitByBit(bytes)) << n << " bytes from " << start;
    }
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 256 down to 251 leave every remainder modulo 3, so no padding, one "=" and two "=" all
  // occur.
  for (std::size_t n = 0; n < 6; ++n) {
    std::string bytes = all.substr(n);
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    EXPECT_EQ(base64Decode(base64Encode(bytes, Base64Alphabet::UrlSafe), Base64Alphabet::UrlSafe), bytes);
  }
}

TEST(Base64, RefusesMalformedText) {
  // Padding is required and may stand only at the very end: "Zg" lacks it and "Zg==Zg==" has it in
  // the middle. Line breaks and blanks are not skipped.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "=Zg=", "Zg==Zg==", "Zm9v\n", "Zm 9", "-_-_", "Zm9v!A=="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
  EXPECT_FALSE(base64Decode("+/+/", Base64Alphabet::UrlSafe).has_value());
}

TEST(Base64, EveryForeignByteIsRefusedWherever) {
  // Each position of a three-group text (the last group decoded on its own),
  // each byte value: only the alphabet's characters decode, and then back to
  // the same text.
  const std::string text = "Zm9vYmFyYmF6";
  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    const std::string symbols = alphabet == Base64Alphabet::Standard
                                    ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                    : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string changed = text;
        changed[at] = static_cast<char>(b);
        // As the last character "=" is valid padding and leaves 8 bytes. "YmF=" decodes although F
        // (000101) has spare low bits set, and encoding again would give "YmE=", so this case is
        // left out of the comparison below.
        const bool padding = b == '=' && at == text.size() - 1;
        const bool valid = symbols.find(static_cast<char>(b)) != std::string::npos || padding;
        auto bytes = base64Decode(changed, alphabet);
        ASSERT_EQ(bytes.has_value(), valid) << "byte " << b << " at " << at;
        if (bytes && !padding) {
          EXPECT_EQ(bytes->size(), 9u);
          EXPECT_EQ(base64Encode(*bytes, alphabet), changed);
        }
      }
    }
  }
}

TEST(Base64, AppendAndWriteMatchEncode) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(255 - i);
  for (std::size_t n = 0; n <= 70; ++n) {
    const std::string bytes = all.substr(0, n);
    std::string appended = "prefix|";
    base64Append(appended, bytes, Base64Alphabet::UrlSafe);
    EXPECT_EQ(appended, "prefix|" + base64Encode(bytes, Base64Alphabet::UrlSafe));
    // The extra "#" is a guard: for one byte the writer may fill 4 characters, and the fifth must
    // survive.
    std::string written(base64EncodedSize(n) + 1, '#');
    char* end = base64Write(written.data(), bytes);
    EXPECT_EQ(end - written.data(), static_cast<std::ptrdiff_t>(base64EncodedSize(n)));
    EXPECT_EQ(written, base64Encode(bytes) + "#") << n;
  }
}

}  // namespace
}  // namespace zk::middleware
