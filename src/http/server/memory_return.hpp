#pragma once
// Gives memory back to the system after a burst of connections has closed
// or gone quiet. The allocator keeps what the connections freed for reuse,
// scattered among what is still in use, so the process would stay at its
// peak size for good: once the number of open connections has fallen to half
// of its last peak (and by many), the free pages are handed back. A
// connection parked between requests counts as closed: it holds none of the
// memory its requests used.

#include <atomic>
#include <cstddef>

namespace zk::http {

class MemoryReturn {
 public:
  // Fewer closed connections than this since the peak is no burst.
  static constexpr std::size_t kBurst = 256;

  void opened();
  // True when this close handed memory back.
  bool closed();

  std::size_t open() const { return open_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> peak_{0};  // the most open since memory was last handed back
};

}  // namespace zk::http
