// Connection objects in chunks of their own: blocks apart from each other,
// reused, and every chunk but one given back once its blocks are freed.
#include "http/server/connection_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace zk::http {
namespace {

// A size no connection of the test process has: its chunks are this test's.
constexpr std::size_t kSize = 3000;
constexpr std::size_t kBlocks = 200;  // about ten chunks' worth

TEST(ConnectionMemory, BlocksAreApartAlignedAndEachChunkButOneGoesBackWhenEmpty) {
  const std::size_t before = ConnectionMemory::chunks();
  std::vector<unsigned char*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    auto* p = static_cast<unsigned char*>(ConnectionMemory::allocate(kSize));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
    std::memset(p, static_cast<int>(i), kSize);
    blocks.push_back(p);
  }
  const std::size_t mapped = ConnectionMemory::chunks() - before;
  EXPECT_GE(mapped, kBlocks * kSize / (64 * 1024) + 1);
  // No block overlaps another: each still holds what was written into it.
  for (std::size_t i = 0; i < kBlocks; ++i) {
    for (std::size_t j = 0; j < kSize; ++j) {
      if (blocks[i][j] != static_cast<unsigned char>(i)) {
        ADD_FAILURE() << "block " << i << " was overwritten at " << j;
        break;
      }
    }
  }
  EXPECT_GE(ConnectionMemory::inUse(), kBlocks * kSize);
  for (unsigned char* p : blocks) ConnectionMemory::deallocate(p, kSize);
  EXPECT_EQ(ConnectionMemory::chunks(), before + 1) << "one empty chunk is kept, the others go back";

  // The kept chunk serves the next connection: nothing new is mapped.
  void* again = ConnectionMemory::allocate(kSize);
  EXPECT_EQ(ConnectionMemory::chunks(), before + 1);
  ConnectionMemory::deallocate(again, kSize);
}

TEST(ConnectionMemory, AFreedBlockIsReusedAndLargeBlocksComeFromTheHeap) {
  void* first = ConnectionMemory::allocate(kSize);
  ConnectionMemory::deallocate(first, kSize);
  void* second = ConnectionMemory::allocate(kSize);
  EXPECT_EQ(second, first);
  ConnectionMemory::deallocate(second, kSize);

  const std::size_t before = ConnectionMemory::chunks();
  void* large = ConnectionMemory::allocate(ConnectionMemory::kLargest + 1);
  EXPECT_EQ(ConnectionMemory::chunks(), before);
  std::memset(large, 1, ConnectionMemory::kLargest + 1);
  ConnectionMemory::deallocate(large, ConnectionMemory::kLargest + 1);
}

}  // namespace
}  // namespace zk::http
