#pragma once
// Storage for the objects that live as long as a connection (the connection
// itself, with the waits it keeps inside), apart from the heap where its
// requests' memory comes and goes. In the heap, each connection object would
// sit between the blocks its first request used; once a burst of connections
// has gone quiet those blocks are free, but every page still holds a
// connection, so none can be handed back. Here connection objects of one size
// share 64 KiB chunks mapped from the system, and what the requests used is
// free in whole pages (see MemoryReturn).
//
// A chunk goes back to the system once its last block is freed, unless it is
// the only chunk of its size with room: a server that opens and closes one
// connection at a time does not map and unmap a chunk for each.
// A connection left open keeps its chunk: after a burst has closed, the
// chunks that stay are at most those of the connections left.
//
// Shared by all threads under one lock: it is taken twice per connection,
// not per request.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace zk::http {

class ConnectionMemory {
 public:
  // Blocks larger than this come from the heap.
  static constexpr std::size_t kLargest = 8 * 1024;

  static void* allocate(std::size_t size);
  static void deallocate(void* p, std::size_t size) noexcept;

  // Chunks mapped now, and the bytes of the blocks handed out from them.
  static std::size_t chunks();
  static std::size_t inUse();
};

template <class T>
class ConnectionAllocator {
 public:
  static_assert(alignof(T) <= alignof(std::max_align_t), "blocks are aligned for max_align_t only");
  using value_type = T;

  ConnectionAllocator() = default;
  template <class U>
  ConnectionAllocator(const ConnectionAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(ConnectionMemory::allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t n) noexcept { ConnectionMemory::deallocate(p, sizeof(T) * n); }

  template <class U>
  bool operator==(const ConnectionAllocator<U>&) const noexcept {
    return true;
  }
};

#if defined(__SANITIZE_ADDRESS__)
#define ZK_CONNECTIONS_IN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_CONNECTIONS_IN_HEAP 1
#endif
#endif

// A connection object, shared, in these chunks. In a build with the address
// sanitizer it stays in the heap: the sanitizer looks for leaks only from
// what it allocated, so what a connection alone points to (its request
// storage, the operation kept in it) would look leaked while the connection
// lives, and overruns of a connection object would go unseen.
template <class T, class... Args>
std::shared_ptr<T> makeConnection(Args&&... args) {
#if defined(ZK_CONNECTIONS_IN_HEAP)
  return std::make_shared<T>(std::forward<Args>(args)...);
#else
  return std::allocate_shared<T>(ConnectionAllocator<T>(), std::forward<Args>(args)...);
#endif
}

}  // namespace zk::http
