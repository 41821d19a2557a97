/*
 * Compresses a buffer into gzip form with a single deflate call, into an output sized beforehand
 * by deflateBound and then cut to the bytes produced.
 */
#include "http/gzip.hpp"

#include <zlib.h>

namespace zk::http {

Result<std::string> gzipCompress(std::string_view data) {
  z_stream z{};
  // 15 window bits + 16 selects the gzip wrapper.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("gzip: cannot initialise compressor");
  }
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // The count is taken while the stream state is valid; rc is tested after deflateEnd so that a
  // failure frees the state too.
  std::size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Error("gzip: compression did not complete");
  out.resize(produced);
  return out;
}

}  // namespace zk::http
