#include "http/codec/gzip.hpp"

#include <zlib.h>

#include <algorithm>

namespace zk::http {

Result<std::string> gzipCompress(std::string_view data, std::size_t step) {
  step = std::clamp<std::size_t>(step, 1, kGzipStep);
  z_stream z{};
  // 15 window bits + 16 selects the gzip wrapper.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("gzip: cannot initialise compressor");
  }
  std::string out;
  // JSON packs to a fraction of its size: start at a quarter and grow as
  // needed, rather than reserving the worst case up front.
  out.resize(std::min<std::size_t>(data.size() / 4 + 256, step));
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  int rc = Z_OK;
  while (rc == Z_OK || rc == Z_BUF_ERROR) {
    if (z.avail_in == 0 && in_pos < data.size()) {
      const std::size_t n = std::min(step, data.size() - in_pos);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
      z.avail_in = static_cast<uInt>(n);
      in_pos += n;
    }
    if (out_pos == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size() / 2, 64));
    const std::size_t room = std::min(step, out.size() - out_pos);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
    z.avail_out = static_cast<uInt>(room);
    const int flush = in_pos == data.size() ? Z_FINISH : Z_NO_FLUSH;
    const uInt before_in = z.avail_in;
    rc = deflate(&z, flush);
    out_pos += room - z.avail_out;
    // No progress with input and output room left would loop forever.
    if (rc == Z_BUF_ERROR && z.avail_in == before_in && z.avail_out == room) break;
  }
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Error("gzip: compression did not complete");
  out.resize(out_pos);
  return out;
}

}  // namespace zk::http
