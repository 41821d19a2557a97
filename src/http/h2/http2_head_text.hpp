#pragma once
// The bytes of one response head that are not already stored in the
// response's fields: lowercase names, values cleaned of line breaks, the
// status, the length, the date. nghttp2 takes the head without copying it
// and reads it when the HEADERS frame is packed, so bytes handed out never
// move: most heads fit in the inline space, what does not gets pieces of its
// own.

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace zk::http {

class Http2HeadText {
 public:
  // Room for `size` bytes, valid as long as this object.
  char* take(std::size_t size) {
    if (size <= kInline - used_) {
      char* at = inline_.data() + used_;
      used_ += size;
      return at;
    }
    spilled_.push_back(std::make_unique_for_overwrite<char[]>(size));
    return spilled_.back().get();
  }

 private:
  static constexpr std::size_t kInline = 512;
  std::array<char, kInline> inline_;
  std::size_t used_ = 0;
  std::vector<std::unique_ptr<char[]>> spilled_;
};

}  // namespace zk::http
