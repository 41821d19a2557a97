#include "http/server/server_memory.hpp"

#include <gtest/gtest.h>

#include "http/server/scoped_memory_limit.hpp"

namespace zk::http {
namespace {

TEST(ServerMemory, ChargesCountUntilTheLimitAndComeBackWhenGone) {
  const std::size_t start = ServerMemory::held();
  zk::test::ScopedMemoryLimit limit(1000);
  {
    ServerMemory::Charge a;
    ServerMemory::Charge b;
    EXPECT_TRUE(a.grow(600));
    EXPECT_FALSE(b.grow(500));  // 1100 would not fit: nothing counted
    EXPECT_EQ(b.bytes(), 0u);
    EXPECT_TRUE(b.grow(400));
    EXPECT_FALSE(b.grow(1));
    EXPECT_FALSE(ServerMemory::fits(1));
    // What is bounded by other means is counted past the limit...
    a.set(900);
    EXPECT_EQ(ServerMemory::held(), start + 1300);
    // ...and what is given back makes room again.
    a.set(100);
    EXPECT_TRUE(ServerMemory::fits(500));
    EXPECT_TRUE(b.grow(500));
    EXPECT_EQ(ServerMemory::held(), start + 1000);
  }
  EXPECT_EQ(ServerMemory::held(), start);
}

}  // namespace
}  // namespace zk::http
