/*
 * Hands out the buffered bytes first, then forwards later reads to the original reader.
 */
#include "http/replay_body.hpp"

#include <algorithm>

namespace zk::http {

boost::asio::awaitable<std::size_t> ReplayBody::read_some(std::span<char> buffer) {
  if (position_ < buffered_.size()) {
    std::size_t n = std::min(buffer.size(), buffered_.size() - position_);
    std::copy_n(buffered_.data() + position_, n, buffer.data());
    position_ += n;
    if (position_ == buffered_.size()) {
      std::string().swap(buffered_);  // the replayed bytes are no longer needed
      position_ = 0;
    }
    // A short count is returned rather than topped up from the original, which could wait.
    co_return n;
  }
  co_return co_await original_.read_some(buffer);
}

}  // namespace zk::http
