/*
 * Gives nghttp2 an allocator whose small blocks are recycled through per-thread free lists, one
 * list per size class. The four callbacks rest on take() and give(): the first pops a kept block
 * or calls malloc, the second pushes the block back or frees it. Both rely on the class number
 * stored just before the pointer nghttp2 sees, so a block must come back through these callbacks
 * and not through plain free().
 */
#include "http/h2/http2_memory.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/thread_store.hpp"

namespace zk::http {
namespace {

// Each block starts with a header that names its size class, so that free()
// and realloc() know it; the header keeps the block aligned for any type.
constexpr std::size_t kHeader = alignof(std::max_align_t);
constexpr std::size_t kSmallest = 64;  // bytes a block of class 0 holds
constexpr std::size_t kClasses = 7;    // 64 B to 4 KiB
constexpr std::size_t kLarge = kClasses;  // from the general allocator, never kept
// Blocks kept per class: at most 32, and at most 16 KiB of them.
constexpr std::size_t kKeptBytes = 16 * 1024;
constexpr std::size_t kKeptBlocks = 32;

constexpr std::size_t classRoom(std::size_t size_class) { return kSmallest << size_class; }

// Rounds up to the next class: 100 bytes give class 1 (128 B), 4096 give class 6, and 5000 run
// past the last class and give 7, which is kLarge.
std::size_t classOf(std::size_t size) {
  std::size_t size_class = 0;
  while (size_class < kClasses && classRoom(size_class) < size) ++size_class;
  return size_class;
}

// The byte bound takes over above 512 B: class 3 keeps 32 blocks, class 6 only 16384 / 4096 = 4.
constexpr std::size_t keptOf(std::size_t size_class) {
  return std::min(kKeptBlocks, kKeptBytes / classRoom(size_class));
}

// The link lies in the block's own usable bytes, behind the header, so the class number survives
// while the block is kept.
struct Block {
  Block* next;  // while kept
};

struct SpareBlocks {
  std::array<Block*, kClasses> first{};
  std::array<std::size_t, kClasses> count{};
  ~SpareBlocks() {
    for (Block* block : first) {
      while (block != nullptr) {
        Block* next = block->next;
        std::free(reinterpret_cast<char*>(block) - kHeader);
        block = next;
      }
    }
  }
};

std::size_t& classField(void* block) { return *reinterpret_cast<std::size_t*>(static_cast<char*>(block) - kHeader); }

void* take(std::size_t size) {
  const std::size_t size_class = classOf(size);
  if (size_class < kClasses) {
    auto* spare = threadStore<SpareBlocks>();
    if (spare != nullptr && spare->first[size_class] != nullptr) {
      Block* block = spare->first[size_class];
      spare->first[size_class] = block->next;
      --spare->count[size_class];
      // No header write is needed: it still holds the class from the first malloc.
      return block;
    }
  }
  const bool kept = size_class < kClasses;
  char* raw = static_cast<char*>(std::malloc(kHeader + (kept ? classRoom(size_class) : size)));
  if (raw == nullptr) return nullptr;
  void* block = raw + kHeader;
  classField(block) = kept ? size_class : kLarge;
  return block;
}

void give(void* block) {
  if (block == nullptr) return;
  const std::size_t size_class = classField(block);
  if (size_class < kClasses) {
    auto* spare = threadStore<SpareBlocks>();
    if (spare != nullptr && spare->count[size_class] < keptOf(size_class)) {
      auto* kept = static_cast<Block*>(block);
      kept->next = spare->first[size_class];
      spare->first[size_class] = kept;
      ++spare->count[size_class];
      return;
    }
  }
  std::free(static_cast<char*>(block) - kHeader);
}

void* memMalloc(std::size_t size, void*) { return take(size); }

void memFree(void* block, void*) { give(block); }

void* memCalloc(std::size_t count, std::size_t size, void*) {
  // Refuses a product that would wrap around once the header is added; the size test avoids a
  // division by zero.
  if (size != 0 && count > (static_cast<std::size_t>(-1) - kHeader) / size) return nullptr;
  void* block = take(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

void* memRealloc(void* block, std::size_t size, void*) {
  if (block == nullptr) return take(size);
  const std::size_t size_class = classField(block);
  if (size_class < kClasses) {
    if (size <= classRoom(size_class)) return block;
    void* moved = take(size);
    if (moved == nullptr) return nullptr;
    // The requested size is not recorded, so the whole old room is copied; it fits, since the new
    // block is of a larger class or large.
    std::memcpy(moved, block, classRoom(size_class));
    give(block);
    return moved;
  }
  // A large block stays large: the general allocator moves it.
  char* raw = static_cast<char*>(std::realloc(static_cast<char*>(block) - kHeader, kHeader + size));
  return raw == nullptr ? nullptr : raw + kHeader;
}

}  // namespace

nghttp2_mem* http2Memory() {
  static nghttp2_mem memory{nullptr, memMalloc, memFree, memCalloc, memRealloc};
  return &memory;
}

}  // namespace zk::http
