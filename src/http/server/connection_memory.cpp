#include "http/server/connection_memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ZK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ZK_POISON(p, n) ((void)(p), (void)(n))
#define ZK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zk::http {
namespace {

constexpr std::size_t kChunkSize = 64 * 1024;  // aligned to its size: a block finds its chunk by its address
constexpr std::size_t kGrain = alignof(std::max_align_t);

struct Chunk {
  Chunk* prev = nullptr;  // in its size's list of chunks with room
  Chunk* next = nullptr;
  void* freed = nullptr;  // freed blocks, each holding the next one's address
  std::size_t block = 0;  // the size of its blocks
  std::size_t carved = 0;  // offset of the space never handed out
  std::size_t used = 0;    // blocks handed out now
  bool listed = false;
};

constexpr std::size_t kHeader = (sizeof(Chunk) + kGrain - 1) / kGrain * kGrain;

class Chunks {
 public:
  void* allocate(std::size_t block) {
    std::lock_guard lock(mutex_);
    Chunk*& head = withRoom(block);
    if (head == nullptr) {
      Chunk* fresh = map(block);
      if (fresh == nullptr) throw std::bad_alloc();
      link(head, fresh);
    }
    Chunk* c = head;
    void* p;
    if (c->freed != nullptr) {
      p = c->freed;
      ZK_UNPOISON(p, block);
      c->freed = *static_cast<void**>(p);
    } else {
      p = reinterpret_cast<char*>(c) + c->carved;
      ZK_UNPOISON(p, block);
      c->carved += block;
    }
    ++c->used;
    in_use_ += block;
    if (full(c)) unlink(head, c);
    return p;
  }

  void deallocate(void* p, std::size_t block) noexcept {
    std::lock_guard lock(mutex_);
    auto* c = reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(p) & ~(kChunkSize - 1));
    Chunk*& head = withRoom(block);
    *static_cast<void**>(p) = c->freed;
    c->freed = p;
    ZK_POISON(p, block);
    --c->used;
    in_use_ -= block;
    if (!c->listed) link(head, c);
    // An empty chunk goes back unless it is the only one with room.
    if (c->used == 0 && (c->prev != nullptr || c->next != nullptr)) {
      unlink(head, c);
      unmap(c);
    }
  }

  std::size_t mapped() {
    std::lock_guard lock(mutex_);
    return mapped_;
  }

  std::size_t inUse() {
    std::lock_guard lock(mutex_);
    return in_use_;
  }

 private:
  static bool full(const Chunk* c) { return c->freed == nullptr && c->carved + c->block > kChunkSize; }

  Chunk*& withRoom(std::size_t block) { return with_room_[block / kGrain]; }

  static void link(Chunk*& head, Chunk* c) {
    c->prev = nullptr;
    c->next = head;
    if (head != nullptr) head->prev = c;
    head = c;
    c->listed = true;
  }

  static void unlink(Chunk*& head, Chunk* c) {
    if (c->prev != nullptr) c->prev->next = c->next;
    else head = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    c->listed = false;
  }

  // A chunk aligned to its size: twice the size is mapped, and what lies
  // outside the aligned part is unmapped at once.
  Chunk* map(std::size_t block) {
    void* area = mmap(nullptr, 2 * kChunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(area);
    std::uintptr_t aligned = (start + kChunkSize - 1) & ~(kChunkSize - 1);
    if (aligned > start) munmap(area, aligned - start);
    std::uintptr_t end = start + 2 * kChunkSize;
    if (end > aligned + kChunkSize) munmap(reinterpret_cast<void*>(aligned + kChunkSize), end - aligned - kChunkSize);
    auto* c = new (reinterpret_cast<void*>(aligned)) Chunk;
    c->block = block;
    c->carved = kHeader;
    ZK_POISON(reinterpret_cast<char*>(c) + kHeader, kChunkSize - kHeader);
    ++mapped_;
    return c;
  }

  void unmap(Chunk* c) {
    ZK_UNPOISON(c, kChunkSize);
    munmap(c, kChunkSize);
    --mapped_;
  }

  std::mutex mutex_;
  Chunk* with_room_[ConnectionMemory::kLargest / kGrain + 1] = {};
  std::size_t mapped_ = 0;
  std::size_t in_use_ = 0;
};

// Never destroyed: connections may be freed while the process exits.
Chunks& allChunks() {
  static auto* const all = new Chunks;
  return *all;
}

std::size_t blockSize(std::size_t size) {
  std::size_t block = (size + kGrain - 1) / kGrain * kGrain;
  return block < sizeof(void*) ? kGrain : block;
}

}  // namespace

void* ConnectionMemory::allocate(std::size_t size) {
  if (size > kLargest) return ::operator new(size);
  return allChunks().allocate(blockSize(size));
}

void ConnectionMemory::deallocate(void* p, std::size_t size) noexcept {
  if (size > kLargest) {
    ::operator delete(p);
    return;
  }
  allChunks().deallocate(p, blockSize(size));
}

std::size_t ConnectionMemory::chunks() { return allChunks().mapped(); }

std::size_t ConnectionMemory::inUse() { return allChunks().inUse(); }

}  // namespace zk::http
