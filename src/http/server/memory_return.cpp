#include "http/server/memory_return.hpp"

#include <malloc.h>

namespace zk::http {

void MemoryReturn::opened() {
  std::size_t now = open_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

bool MemoryReturn::closed() {
  std::size_t now = open_.fetch_sub(1, std::memory_order_relaxed) - 1;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  if (peak < now + kBurst || now > peak / 2) return false;
  // One thread hands back per fall; the next is measured from here.
  if (!peak_.compare_exchange_strong(peak, now, std::memory_order_relaxed)) return false;
  malloc_trim(0);
  return true;
}

}  // namespace zk::http
