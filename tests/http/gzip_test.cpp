/*
 * Compresses bodies, checks the two gzip magic bytes and unpacks the result with zlib itself, so
 * the round trip does not depend on the project's own code.
 */
#include "http/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace zk::http {
namespace {

std::string gunzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib accept only the gzip wrapper.
  inflateInit2(&z, 15 + 16);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH expects all output to fit at once: 1 MiB holds the longest body, 100000 bytes.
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

}  // namespace
}  // namespace zk::http
