#include "http/codec/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace zk::http {
namespace {

std::string gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out(4 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

TEST(Gzip, RoundTripsWithTheGzipWrapper) {
  for (std::string body : {std::string(), std::string("{\"a\":1}"), std::string(100000, 'x')}) {
    auto packed = gzipCompress(body);
    ASSERT_TRUE(packed.ok());
    ASSERT_GE(packed->size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>((*packed)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*packed)[1]), 0x8b);
    EXPECT_EQ(gunzip(*packed), body);
  }
}

TEST(Gzip, CompressesInStepsOfAnySize) {
  // zlib counts in 32 bits: bodies are handed over in steps. Small steps
  // take the same path as 1 GiB steps of a body over 4 GiB would.
  std::string mixed;
  for (std::size_t i = 0; mixed.size() < (1u << 20); ++i) mixed += std::to_string(i * 2654435761u) + ",";
  for (const std::string& body : {std::string(), std::string("{\"a\":1}"), std::string(300000, 'x'), mixed}) {
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20, kGzipStep}) {
      SCOPED_TRACE("size " + std::to_string(body.size()) + ", step " + std::to_string(step));
      if (step == 1 && body.size() > 100000) continue;  // byte by byte: only the small ones
      auto packed = gzipCompress(body, step);
      ASSERT_TRUE(packed.ok()) << packed.error().message();
      EXPECT_EQ(gunzip(*packed), body);
    }
  }
}

// What a compressor set up for this body alone makes of it: the window and
// hash table shrink with the body (a 4 KiB body is compressed with an 8 KiB
// window), as they are sized for each body.
std::string freshGzip(const std::string& in) {
  int window_bits = 15;
  int mem_level = 8;
  while (window_bits > 9 && in.size() < (std::size_t{1} << (window_bits - 1))) {
    --window_bits;
    --mem_level;
  }
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits + 16, mem_level, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

TEST(Gzip, EachBodyOnAThreadIsCompressedAsIfItWereTheFirst) {
  // The thread's compressor is reused: each output must be exactly that of
  // a compressor set up for the body alone, whatever came before it (a large
  // body, small steps, an empty body).
  std::string mixed;
  for (std::size_t i = 0; mixed.size() < 600000; ++i) mixed += std::to_string(i * 2654435761u) + ",";
  struct Case {
    std::string body;
    std::size_t step;
  };
  const std::vector<Case> cases = {
      {"{\"a\":1}", kGzipStep},     {mixed, kGzipStep},     {"{\"a\":1}", kGzipStep},
      {mixed.substr(0, 5000), 7}, {std::string(), kGzipStep}, {mixed.substr(0, 5000), kGzipStep},
      {mixed, 4096},              {std::string(4096, 'x'), kGzipStep},
      {mixed.substr(0, 16384), kGzipStep}, {mixed.substr(0, 16383), kGzipStep}, {mixed.substr(0, 300), kGzipStep},
      {mixed, kGzipStep},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("body " + std::to_string(i) + " of " + std::to_string(c.body.size()) + " bytes");
    auto packed = gzipCompress(c.body, c.step);
    ASSERT_TRUE(packed.ok()) << packed.error().message();
    EXPECT_EQ(gunzip(*packed), c.body);
    if (c.step == kGzipStep) EXPECT_EQ(*packed, freshGzip(c.body));
  }
}

}  // namespace
}  // namespace zk::http
