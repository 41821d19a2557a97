// Memory handed back after a burst of connections, not for every close.
#include "http/server/memory_return.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zk::http {
namespace {

TEST(MemoryReturn, HandsBackWhenOpenConnectionsFallByHalfAndByABurst) {
  struct Case {
    std::size_t peak;
    std::vector<std::size_t> handed_back_at;  // open connections each time it happens
  };
  for (const Case& c : {Case{2000, {1000, 500, 244}}, Case{600, {300, 44}}, Case{300, {44}}, Case{255, {}}}) {
    SCOPED_TRACE(c.peak);
    MemoryReturn memory;
    for (std::size_t i = 0; i < c.peak; ++i) memory.opened();
    std::vector<std::size_t> at;
    while (memory.open() > 0) {
      if (memory.closed()) at.push_back(memory.open());
    }
    EXPECT_EQ(at, c.handed_back_at);
  }
}

TEST(MemoryReturn, ANewPeakStartsANewBurst) {
  MemoryReturn memory;
  for (int i = 0; i < 1000; ++i) memory.opened();
  int handed_back = 0;
  for (int i = 0; i < 600; ++i) handed_back += memory.closed();
  EXPECT_EQ(handed_back, 1);
  for (int i = 0; i < 1000; ++i) memory.opened();  // 1400 open
  for (int i = 0; i < 700; ++i) handed_back += memory.closed();
  EXPECT_EQ(handed_back, 2);
}

}  // namespace
}  // namespace zk::http
