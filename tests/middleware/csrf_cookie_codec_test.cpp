/*
 * Checks how CookieCodec turns a token into a signed cookie value and back, and which values it
 * refuses. Values come from encode() or are put together by signedValue(), which computes a
 * correct MAC itself, so that a refusal has to come from some check other than the signature. The
 * current time is an argument of each call, so expiry is tested without waiting.
 */
#include "middleware/csrf_cookie_codec.hpp"

#include <gtest/gtest.h>

#include "middleware/base64.hpp"
#include "middleware/crypto.hpp"

namespace zk::middleware::csrf {
namespace {

constexpr std::string_view kName = "zk-csrf";
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kNow = 1700000000;
constexpr std::int64_t kMaxAge = 43200;

std::string token(char fill = 'T') { return std::string(32, fill); }

// A value signed like the codec signs, for layouts the codec would not write.
std::string signedValue(std::string_view key, std::string_view timestamp, std::string_view payload) {
  // The cookie name goes into the MAC but not into the value, so only a codec built with kName can
  // verify the result.
  std::string signed_part = std::string(timestamp) + "|" + std::string(payload);
  std::string mac = hmacSha256(key, std::string(kName) + "|" + signed_part);
  return base64Encode(signed_part + "|" + mac, Base64Alphabet::UrlSafe);
}

// Two base64 layers around a JSON string: 32 bytes give 44 characters, 47 with the quotes and the
// newline, and 64 after the outer encoding.
std::string payloadOf(std::string_view bytes) {
  return base64Encode("\"" + base64Encode(bytes) + "\"\n", Base64Alphabet::UrlSafe);
}

TEST(CookieCodec, RoundTripWithTheDocumentedLayout) {
  CookieCodec codec(kName, kKey, kMaxAge);
  auto value = codec.encode(token(), kNow);
  ASSERT_TRUE(value);
  // 10 timestamp digits, a separator, 64 payload characters, a separator and 32 MAC bytes are 108
  // bytes, which base64 turns into 144 characters.
  EXPECT_EQ(value->size(), 144u);
  EXPECT_EQ(codec.decode(*value, kNow), token());

  auto bytes = base64Decode(*value, Base64Alphabet::UrlSafe);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 108u);
  const std::string payload = payloadOf(token());
  EXPECT_EQ(payload.size(), 64u);
  EXPECT_EQ(bytes->substr(0, 76), "1700000000|" + payload + "|");
  EXPECT_EQ(bytes->substr(76), hmacSha256(kKey, "zk-csrf|1700000000|" + payload));
}

TEST(CookieCodec, RefusesAlteredValues) {
  CookieCodec codec(kName, kKey, kMaxAge);
  std::string value = *codec.encode(token(), kNow);
  std::string bytes = *base64Decode(value, Base64Alphabet::UrlSafe);

  std::string mac_changed = bytes;
  mac_changed.back() = static_cast<char>(mac_changed.back() ^ 1);
  EXPECT_FALSE(codec.decode(base64Encode(mac_changed, Base64Alphabet::UrlSafe), kNow));

  std::string time_changed = bytes;
  // This turns 1700000000 into 1700000001, a well-formed time that the age check would let pass,
  // so the MAC has to refuse it.
  time_changed[9] = time_changed[9] == '1' ? '2' : '1';
  EXPECT_FALSE(codec.decode(base64Encode(time_changed, Base64Alphabet::UrlSafe), kNow));

  EXPECT_FALSE(CookieCodec(kName, "another key", kMaxAge).decode(value, kNow));
  // The name is signed: the value does not verify under another cookie name.
  EXPECT_FALSE(CookieCodec("other", kKey, kMaxAge).decode(value, kNow));
  // 140 characters are still whole base64 groups; they decode to 105 bytes, which leaves 29 of the
  // 32 MAC bytes.
  EXPECT_FALSE(codec.decode(value.substr(0, 140), kNow));
  EXPECT_FALSE(codec.decode("not*base64", kNow));
  EXPECT_FALSE(codec.decode(base64Encode("no separators", Base64Alphabet::UrlSafe), kNow));
  EXPECT_FALSE(codec.decode(base64Encode("one|separator", Base64Alphabet::UrlSafe), kNow));
}

TEST(CookieCodec, ExpiresAfterExactlyTheMaximumAge) {
  CookieCodec codec(kName, kKey, kMaxAge);
  std::string value = *codec.encode(token(), kNow);
  EXPECT_EQ(codec.decode(value, kNow + kMaxAge), token());
  EXPECT_FALSE(codec.decode(value, kNow + kMaxAge + 1));
  EXPECT_EQ(codec.decode(value, kNow - 1000000), token()) << "a timestamp in the future is accepted";
  EXPECT_EQ(CookieCodec(kName, kKey, 0).decode(value, kNow + 100 * kMaxAge), token()) << "0 checks no age";
}

TEST(CookieCodec, SignedTimestampMustBeADecimalInteger) {
  CookieCodec codec(kName, kKey, 0);
  const std::string payload = payloadOf(token());
  EXPECT_EQ(codec.decode(signedValue(kKey, "-5", payload), kNow), token());
  EXPECT_EQ(codec.decode(signedValue(kKey, "+5", payload), kNow), token());
  EXPECT_EQ(codec.decode(signedValue(kKey, "-9223372036854775808", payload), kNow), token());
  // The MAC is right for each of these, so parsing must refuse them; the two long numbers lie one
  // beyond either end of the int64 range.
  for (const char* bad : {"", "x", "12a", " 12", "9223372036854775808", "-9223372036854775809", "1.5"}) {
    EXPECT_FALSE(codec.decode(signedValue(kKey, bad, payload), kNow)) << bad;
  }
  // The most negative timestamp is far too old, without overflowing.
  EXPECT_FALSE(CookieCodec(kName, kKey, kMaxAge).decode(signedValue(kKey, "-9223372036854775808", payload), kNow));
}

TEST(CookieCodec, PayloadMustBeAJsonStringOfBase64) {
  CookieCodec codec(kName, kKey, 0);
  const std::string ts = std::to_string(kNow);
  auto with_json = [&](std::string_view json) {
    return signedValue(kKey, ts, base64Encode(json, Base64Alphabet::UrlSafe));
  };
  // Blanks around the JSON string are accepted; missing quotes, an unclosed string or another JSON
  // type are not.
  EXPECT_EQ(codec.decode(with_json(" \"" + base64Encode(token()) + "\" "), kNow), token());
  EXPECT_FALSE(codec.decode(with_json(base64Encode(token())), kNow));
  EXPECT_FALSE(codec.decode(with_json("\"" + base64Encode(token())), kNow));
  EXPECT_FALSE(codec.decode(with_json("\"not base64!\""), kNow));
  EXPECT_FALSE(codec.decode(with_json("null"), kNow));
  EXPECT_FALSE(codec.decode(signedValue(kKey, ts, "not*url-safe"), kNow));
}

TEST(CookieCodec, MacBytesMayContainTheSeparator) {
  CookieCodec codec(kName, kKey, 0);
  // Find a timestamp whose MAC holds a "|": only the first two separators
  // of the value count.
  bool found = false;
  // About one MAC in eight has the separator among its 32 bytes, so 10000 tries are ample. The
  // timestamps keep ten digits, which keeps the MAC at offset 76.
  for (std::int64_t t = kNow; t < kNow + 10000 && !found; ++t) {
    std::string value = *codec.encode(token(), t);
    std::string bytes = *base64Decode(value, Base64Alphabet::UrlSafe);
    if (bytes.substr(76).find('|') == std::string::npos) continue;
    found = true;
    EXPECT_EQ(codec.decode(value, t), token());
  }
  EXPECT_TRUE(found);
}

TEST(CookieCodec, OverLongValuesAreRefusedBothWays) {
  CookieCodec codec(kName, kKey, 0);
  // A token of 2500 bytes makes a value of more than 4096 characters.
  const std::string big(2500, 'B');
  EXPECT_FALSE(codec.encode(big, kNow));
  // The value is built by hand because encode() gives none: 2500 bytes become 3336 characters,
  // 4452 after the outer payload layer, 4496 bytes with timestamp, separators and MAC, and 5996
  // characters in the end.
  std::string value = signedValue(kKey, std::to_string(kNow), payloadOf(big));
  ASSERT_GT(value.size(), kMaxCookieValueLength);
  EXPECT_FALSE(codec.decode(value, kNow));
  // The same layout within the limit verifies.
  const std::string fits(1000, 'B');
  std::string short_value = signedValue(kKey, std::to_string(kNow), payloadOf(fits));
  ASSERT_LE(short_value.size(), kMaxCookieValueLength);
  EXPECT_EQ(codec.decode(short_value, kNow), fits);
}

}  // namespace
}  // namespace zk::middleware::csrf
