#include "http/codec/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>

namespace zk::http {
namespace {

// Output buffers up to this size stay with the thread for the next body.
constexpr std::size_t kKeptOutput = std::size_t{256} << 10;

// The window and hash sizes for a body of `size` bytes. A window larger than
// the body finds no more matches, and the hash table is cleared for every
// body: for a 4 KiB answer, clearing the default 64 KiB table costs more than
// compressing the answer. Halved together while the body fits in half the
// window, down to zlib's smallest gzip window.
struct DeflateShape {
  int window_bits = 15;
  int mem_level = 8;
};

DeflateShape shapeFor(std::size_t size) {
  DeflateShape shape;
  while (shape.window_bits > 9 && size < (std::size_t{1} << (shape.window_bits - 1))) {
    --shape.window_bits;
    --shape.mem_level;
  }
  return shape;
}

constexpr int kShapes = 15 - 9 + 1;

// A compressor of one shape and its thread's output buffer.
class Deflater {
 public:
  explicit Deflater(DeflateShape shape) : shape_(shape) {}
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }

  // A stream at the start of a body, whatever the previous one left behind.
  z_stream* start() {
    if (ready_ && deflateReset(&z_) == Z_OK) return &z_;
    if (ready_) deflateEnd(&z_);
    z_ = z_stream{};
    // Window bits + 16 selects the gzip wrapper.
    ready_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, shape_.window_bits + 16, shape_.mem_level,
                          Z_DEFAULT_STRATEGY) == Z_OK;
    return ready_ ? &z_ : nullptr;
  }

 private:
  DeflateShape shape_;
  z_stream z_{};
  bool ready_ = false;
};

// The thread's compressors, one per shape, made when first needed, and the
// output buffer they share.
class Deflaters {
 public:
  Deflater& forSize(std::size_t size) {
    const DeflateShape shape = shapeFor(size);
    auto& slot = by_window_[shape.window_bits - 9];
    if (!slot) slot = std::make_unique<Deflater>(shape);
    return *slot;
  }
  std::string& output() { return output_; }
  // After a body: a buffer grown for a large one is not kept.
  void release() {
    if (output_.capacity() > kKeptOutput) std::string().swap(output_);
  }

 private:
  std::array<std::unique_ptr<Deflater>, kShapes> by_window_;
  std::string output_;
};

}  // namespace

Result<std::string> gzipCompress(std::string_view data, std::size_t step) {
  step = std::clamp<std::size_t>(step, 1, kGzipStep);
  thread_local Deflaters deflaters;
  z_stream* z = deflaters.forSize(data.size()).start();
  if (z == nullptr) return Error("gzip: cannot initialise compressor");
  std::string& out = deflaters.output();
  // JSON packs to a fraction of its size: start at a quarter and grow as
  // needed, rather than reserving the worst case up front.
  out.resize(std::min<std::size_t>(data.size() / 4 + 256, step));
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  int rc = Z_OK;
  while (rc == Z_OK || rc == Z_BUF_ERROR) {
    if (z->avail_in == 0 && in_pos < data.size()) {
      const std::size_t n = std::min(step, data.size() - in_pos);
      z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
      z->avail_in = static_cast<uInt>(n);
      in_pos += n;
    }
    if (out_pos == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size() / 2, 64));
    const std::size_t room = std::min(step, out.size() - out_pos);
    z->next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
    z->avail_out = static_cast<uInt>(room);
    const int flush = in_pos == data.size() ? Z_FINISH : Z_NO_FLUSH;
    const uInt before_in = z->avail_in;
    rc = deflate(z, flush);
    out_pos += room - z->avail_out;
    // No progress with input and output room left would loop forever.
    if (rc == Z_BUF_ERROR && z->avail_in == before_in && z->avail_out == room) break;
  }
  // The stream points into `data`: nothing of it may outlive this call.
  z->next_in = nullptr;
  z->avail_in = 0;
  if (rc != Z_STREAM_END) {
    deflaters.release();
    return Error("gzip: compression did not complete");
  }
  std::string packed(out.data(), out_pos);
  deflaters.release();
  return packed;
}

}  // namespace zk::http
