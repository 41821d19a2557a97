#pragma once
// An allocator that keeps the blocks it frees for the thread's next
// allocations of the same type: a stream (a few KiB, with its inline head
// text) is made and freed for every request, which costs the general
// allocator a search of its bins each time. At most kKept blocks are kept
// per thread and type; the rest go back at once.

#include <cstddef>
#include <new>
#include <vector>

#include "common/thread_store.hpp"

namespace zk::http {

template <class T>
class Http2Recycled {
 public:
  using value_type = T;

  Http2Recycled() noexcept = default;
  template <class U>
  Http2Recycled(const Http2Recycled<U>&) noexcept {}

  T* allocate(std::size_t n) {
    auto* spare = threadStore<Spare, Http2Recycled>();
    if (n == 1 && spare != nullptr && !spare->blocks.empty()) {
      void* block = spare->blocks.back();
      spare->blocks.pop_back();
      return static_cast<T*>(block);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* block, std::size_t n) noexcept {
    auto* spare = threadStore<Spare, Http2Recycled>();
    if (n == 1 && spare != nullptr && spare->blocks.size() < kKept) {
      spare->blocks.push_back(block);  // room reserved: never throws
      return;
    }
    ::operator delete(block);
  }

  template <class U>
  bool operator==(const Http2Recycled<U>&) const noexcept {
    return true;
  }

 private:
  static constexpr std::size_t kKept = 32;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  struct Spare {
    Spare() { blocks.reserve(kKept); }
    ~Spare() {
      for (void* block : blocks) ::operator delete(block);
    }
    std::vector<void*> blocks;
  };
};

}  // namespace zk::http
