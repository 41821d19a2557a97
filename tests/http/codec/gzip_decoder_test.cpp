/*
 * Feeds gzip data to GzipDecoder in pieces of chosen sizes and checks what reaches the receiver.
 * The decoder reports trouble in two ways that the tests keep apart: feed() returns an error for
 * broken data, while data that merely stops early gives no error and leaves complete() false. A
 * caller therefore has to ask complete() after the last piece. The receiver can end decoding by
 * returning false, and reset() makes the decoder ready for another body.
 */
#include "http/codec/gzip_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/codec/gzip.hpp"

namespace zk::http {
namespace {

// Text that does not pack to a few bytes, so that cutting it loses data.
std::string mixedText(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) out += std::to_string(i * 2654435761u) + ",";
  // The loop can overshoot by part of a number; the cut makes the size exact.
  out.resize(size);
  return out;
}

struct Decoded {
  std::string body;
  Status error;
  bool complete = false;
};

// Feeds `in` in pieces of `step` bytes.
Decoded decode(const std::string& in, std::size_t step) {
  GzipDecoder decoder;
  Decoded d;
  // Nothing more is fed after an error. The last piece may be shorter than `step`, as substr stops
  // at the end of the input.
  for (std::size_t pos = 0; pos < in.size() && !d.error; pos += step) {
    d.error = decoder.feed(std::string_view(in).substr(pos, step), [&](std::string_view piece) {
      d.body.append(piece);
      return true;
    });
  }
  d.complete = decoder.complete();
  return d;
}

TEST(GzipDecoder, DecodesWholeBodiesFedInAnyPieces) {
  const std::string text = mixedText(300000);
  const std::string packed = *gzipCompress(text);
  for (std::size_t step : {std::size_t{1}, std::size_t{13}, std::size_t{4096}, packed.size()}) {
    SCOPED_TRACE(step);
    // Byte by byte only a tiny body is decoded; the long text goes through the larger steps.
    if (step == 1) {
      auto small = decode(*gzipCompress("{\"a\":1}"), 1);
      EXPECT_FALSE(small.error);
      EXPECT_TRUE(small.complete);
      EXPECT_EQ(small.body, "{\"a\":1}");
      continue;
    }
    auto d = decode(packed, step);
    EXPECT_FALSE(d.error);
    EXPECT_TRUE(d.complete);
    EXPECT_EQ(d.body, text);
  }
  // Members one after the other are one body.
  auto two = decode(*gzipCompress("ab") + *gzipCompress("cd"), 3);
  EXPECT_FALSE(two.error);
  EXPECT_TRUE(two.complete);
  EXPECT_EQ(two.body, "abcd");
}

// A gzip member ends in eight bytes, its checksum and its length. Cutting them off yields no
// error, since more input could still come, but wrong ones are an error. Bytes after a finished
// member are read as the start of another, so complete() falls back to false for a second member
// cut short, and "junk" is an error.
TEST(GzipDecoder, TellsABodyCutShortOrBroken) {
  const std::string packed = *gzipCompress(mixedText(100000));
  struct Case {
    std::string name;
    std::string in;
    bool error;  // else: decodes without error but is incomplete
  };
  const std::vector<Case> cases = {
      {"cut in half", packed.substr(0, packed.size() / 2), false},
      {"without the checksum and length", packed.substr(0, packed.size() - 8), false},
      {"one byte short", packed.substr(0, packed.size() - 1), false},
      {"a second member cut short", packed + packed.substr(0, 20), false},
      {"not gzip at all", "this is not gzip", true},
      {"a wrong checksum", packed.substr(0, packed.size() - 8) + std::string(8, '\x01'), true},
      {"junk after the member", packed + "junk", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode(c.in, 4096);
    EXPECT_EQ(static_cast<bool>(d.error), c.error);
    EXPECT_FALSE(d.complete);
  }
}

TEST(GzipDecoder, StopsWhenTheReceiverHasEnough) {
  // 64 MiB of zeros in some 64 KB: the receiver's limit ends decoding early.
  const std::string bomb = *gzipCompress(std::string(64u << 20, '\0'));
  GzipDecoder decoder;
  std::size_t taken = 0;
  int pieces = 0;
  auto error = decoder.feed(bomb, [&](std::string_view piece) {
    taken += piece.size();
    // True for the first three pieces and false for the fourth, which is still counted. At no more
    // than 16384 bytes each, at most 65536 of the 64 MiB are decoded.
    return ++pieces < 4;
  });
  // A stop asked for by the receiver is no error; only complete() shows that the body did not end.
  EXPECT_FALSE(error);
  EXPECT_EQ(pieces, 4);
  EXPECT_LE(taken, 4u * 16384);
  EXPECT_FALSE(decoder.complete());
}

TEST(GzipDecoder, ResetStartsANewBodyWhateverThePreviousOneLeft) {
  const std::string text = mixedText(40000);
  const std::string packed = *gzipCompress(text);
  std::string corrupt = packed;
  // Changes 64 bytes a third of the way in, so that the header stays good and the damage lies in
  // the compressed data.
  for (std::size_t i = packed.size() / 3; i < packed.size() / 3 + 64; ++i) corrupt[i] ^= 0x5a;
  struct Case {
    std::string name;
    std::string before;  // fed before the reset
  };
  const std::vector<Case> cases = {
      {"a whole body", packed},
      {"a body cut short", packed.substr(0, packed.size() / 2)},
      {"a corrupt body", corrupt},
      {"no gzip at all", "not gzip at all"},
  };
  // One decoder serves all the cases, so from the second one on, `before` also follows a whole
  // body that was not reset.
  GzipDecoder decoder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = [](std::string_view) { return true; };
    (void)decoder.feed(c.before, sink);
    decoder.reset();
    // Must be false even after a whole body, or a following empty body would pass for a complete
    // one.
    EXPECT_FALSE(decoder.complete());
    std::string body;
    auto error = decoder.feed(packed, [&](std::string_view piece) {
      body.append(piece);
      return true;
    });
    EXPECT_FALSE(error) << error->message();
    EXPECT_TRUE(decoder.complete());
    EXPECT_EQ(body, text);
  }
}

}  // namespace
}  // namespace zk::http
