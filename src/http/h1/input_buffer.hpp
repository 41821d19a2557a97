#pragma once
// The bytes a connection has received and not parsed yet. A connection reads
// into a buffer its thread shares with its other connections and parses the
// bytes there at once; only what is left over when it has to wait (part of a
// request, a pipelined request) moves into storage of its own. So a
// connection that waits between requests holds no buffer, unless it keeps a
// small one to read its next request into as it arrives (see release).

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace zk::http {

class InputBuffer {
 public:
  // The thread's shared buffer; a read that fills it may have left more behind.
  static constexpr std::size_t kSharedSize = 64 * 1024;

  // `limit`: the most bytes ever held at once.
  explicit InputBuffer(std::size_t limit) : limit_(limit) {}

  std::string_view data() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void consume(std::size_t n);

  // Where the next read goes: the thread's buffer when nothing is held and
  // `may_share` (valid until the connection next waits), otherwise own
  // storage after the bytes held, at least `min_room` bytes when the limit
  // allows. Empty at the limit. A read that may wait before it lands (over
  // TLS) must not share.
  std::span<char> room(std::size_t min_room, bool may_share = true);
  void commit(std::size_t n);

  // Call before the connection waits: bytes still in the thread's buffer are copied to own storage.
  void keep();
  // Frees own storage when nothing is held, unless it is at most
  // `keep_capacity` bytes: a busy connection's next read lands there.
  void release(std::size_t keep_capacity = 0);

  // Whether own storage is allocated (for tests).
  bool holdsStorage() const { return own_ != nullptr; }

 private:
  bool inShared() const;
  void reserveOwn(std::size_t total);

  std::size_t limit_;
  char* data_ = nullptr;  // the unparsed bytes, in the thread's buffer or in own_
  std::size_t size_ = 0;
  std::unique_ptr<char[]> own_;
  std::size_t own_capacity_ = 0;
};

}  // namespace zk::http
