#include "http/codec/gzip_decoder.hpp"

#include <algorithm>
#include <array>
#include <new>

namespace zk::http {

GzipDecoder::GzipDecoder() {
  // 15 window bits + 32: a gzip or a zlib header, whichever comes.
  if (inflateInit2(&z_, 15 + 32) != Z_OK) throw std::bad_alloc();
}

GzipDecoder::~GzipDecoder() { inflateEnd(&z_); }

void GzipDecoder::reset() {
  complete_ = false;
  if (inflateReset(&z_) == Z_OK) return;
  inflateEnd(&z_);
  z_ = z_stream{};
  if (inflateInit2(&z_, 15 + 32) != Z_OK) throw std::bad_alloc();
}

Status GzipDecoder::feed(std::string_view in, const std::function<bool(std::string_view)>& out) {
  std::array<char, 16384> buffer;
  while (!in.empty()) {
    if (complete_) {
      // Another member follows the one that ended.
      if (inflateReset(&z_) != Z_OK) return Error("gzip: cannot restart the decoder");
      complete_ = false;
    }
    // zlib counts in 32 bits: hand it at most 1 GiB at a time.
    const std::size_t step = std::min<std::size_t>(in.size(), std::size_t{1} << 30);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(step);
    int rc = Z_OK;
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z_.avail_out = static_cast<uInt>(buffer.size());
      rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return Error(std::string("gzip: invalid encoded body: ") + (z_.msg != nullptr ? z_.msg : "data error"));
      }
      const std::size_t produced = buffer.size() - z_.avail_out;
      if (produced > 0 && !out(std::string_view(buffer.data(), produced))) return std::nullopt;
      // Until the input is used up and zlib holds no more output for it.
    } while (rc == Z_OK && (z_.avail_in > 0 || z_.avail_out == 0));
    if (rc == Z_BUF_ERROR && z_.avail_in > 0) return Error("gzip: decoder made no progress");
    if (rc == Z_STREAM_END) complete_ = true;
    in.remove_prefix(step - z_.avail_in);
  }
  return std::nullopt;
}

}  // namespace zk::http
