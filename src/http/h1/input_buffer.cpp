/*
 * Moves unparsed bytes between a 64 KiB array shared per thread and storage each buffer owns. A
 * read calls room, writes into the returned span and reports the count through commit; parsing
 * then takes bytes off the front with consume. data_ points into either area, so keep must run
 * before another connection on the thread reads into the shared one.
 */
#include "http/h1/input_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace zk::http {
namespace {

char* sharedBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[InputBuffer::kSharedSize]);
  return buffer.get();
}

}  // namespace

bool InputBuffer::inShared() const {
  char* shared = sharedBuffer();
  return data_ >= shared && data_ < shared + kSharedSize;
}

void InputBuffer::consume(std::size_t n) {
  n = std::min(n, size_);
  data_ += n;
  size_ -= n;
  // Once drained, data_ leaves the shared array for the front of own storage, or null if there is
  // none.
  if (size_ == 0) data_ = own_.get();
}

std::span<char> InputBuffer::room(std::size_t min_room, bool may_share) {
  if (size_ == 0 && may_share) {
    data_ = sharedBuffer();
    return {data_, std::min(kSharedSize, limit_)};
  }
  keep();
  if (size_ >= limit_) return {};
  if (size_ == 0) data_ = own_.get();
  std::size_t want = std::min(limit_, size_ + std::max(min_room, std::size_t{1}));
  // Move the held bytes to the front, or into larger storage.
  if (want > own_capacity_ || static_cast<std::size_t>(data_ - own_.get()) + want > own_capacity_) reserveOwn(want);
  std::size_t free = own_capacity_ - static_cast<std::size_t>(data_ - own_.get()) - size_;
  return {data_ + size_, std::min(free, limit_ - size_)};
}

void InputBuffer::commit(std::size_t n) { size_ += n; }

void InputBuffer::keep() {
  if (size_ == 0 || !inShared()) return;
  reserveOwn(size_);
}

void InputBuffer::release(std::size_t keep_capacity) {
  if (size_ != 0) return;
  if (own_ != nullptr && own_capacity_ <= keep_capacity) return;
  own_.reset();
  own_capacity_ = 0;
  data_ = nullptr;
}

void InputBuffer::reserveOwn(std::size_t total) {
  if (own_ != nullptr && total <= own_capacity_ && !inShared()) {
    if (size_ != 0) std::memmove(own_.get(), data_, size_);
    data_ = own_.get();
    return;
  }
  std::size_t capacity = std::max<std::size_t>(total, 4096);
  // Doubling within the limit saves repeated copies: with 4096 bytes owned, a total of 5000 gives
  // 8192, or 6000 when limit_ is 6000.
  if (own_ != nullptr && !inShared()) capacity = std::max(capacity, std::min(limit_, own_capacity_ * 2));
  capacity = std::min(std::max(capacity, total), std::max(limit_, total));
  std::unique_ptr<char[]> grown(new char[capacity]);
  // Copy before own_ is replaced, since data_ may point into the old storage.
  if (size_ != 0) std::memcpy(grown.get(), data_, size_);
  own_ = std::move(grown);
  own_capacity_ = capacity;
  data_ = own_.get();
}

}  // namespace zk::http
