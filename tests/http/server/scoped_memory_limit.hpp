#pragma once
// Lowers the process-wide memory budget for one test: the limit becomes what
// is held now plus `room`, and the old limit comes back afterwards.

#include <chrono>
#include <cstddef>
#include <thread>

#include "http/server/server_memory.hpp"

namespace zk::test {

using http::ServerMemory;

class ScopedMemoryLimit {
 public:
  explicit ScopedMemoryLimit(std::size_t room) : saved_(ServerMemory::limit()) {
    ServerMemory::setLimit(ServerMemory::held() + room);
  }
  ~ScopedMemoryLimit() { ServerMemory::setLimit(saved_); }
  ScopedMemoryLimit(const ScopedMemoryLimit&) = delete;
  ScopedMemoryLimit& operator=(const ScopedMemoryLimit&) = delete;

 private:
  std::size_t saved_;
};

// What the process holds once it is back at `expected` (connections end and
// handlers return on the server's threads), or after 5 s.
inline std::size_t heldOnceSettledAt(std::size_t expected) {
  for (int i = 0; i < 500 && ServerMemory::held() != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ServerMemory::held();
}

}  // namespace zk::test
