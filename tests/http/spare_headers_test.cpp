// Header sets kept by the thread between requests: what comes back, and what
// is not kept.
#include "http/spare_headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace zk::http {
namespace {

// Empties the thread's spares, so that each case starts from none.
void takeAllSpares() {
  while (takeSpareHeaders().storageBytes() > 0) {
  }
}

Headers setWithValue(std::size_t value_size) {
  Headers h;
  h.add("Content-Security-Policy", std::string(value_size, 'v'));
  h.add("Host", "h");
  return h;
}

TEST(SpareHeaders, AKeptSetComesBackEmptyWithItsRoom) {
  takeAllSpares();
  Headers h = setWithValue(200);
  keepSpareHeaders(h);
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.storageBytes(), 0u);  // its storage went to the spares

  Headers back = takeSpareHeaders();
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(back.begin(), back.end());
  EXPECT_GE(back.storageBytes(), 200u);
  back.add("X-Frame-Options", "DENY");
  EXPECT_EQ(back.get("x-frame-options"), "DENY");
  EXPECT_EQ(back.size(), 1u);

  // Nothing else was kept; an empty set is not kept either.
  EXPECT_EQ(takeSpareHeaders().storageBytes(), 0u);
  Headers none;
  keepSpareHeaders(none);
  EXPECT_EQ(takeSpareHeaders().storageBytes(), 0u);
}

TEST(SpareHeaders, LargeSetsAndSetsBeyondTheBoundAreNotKept) {
  takeAllSpares();
  Headers large = setWithValue(9 * 1024);
  keepSpareHeaders(large);
  EXPECT_TRUE(large.empty());
  EXPECT_EQ(takeSpareHeaders().storageBytes(), 0u);

  // 4 KiB sets: the thread keeps at most 512 KiB of them.
  for (int i = 0; i < 200; ++i) {
    Headers h = setWithValue(4 * 1024);
    keepSpareHeaders(h);
  }
  std::size_t kept = 0, bytes = 0;
  for (Headers h = takeSpareHeaders(); h.storageBytes() > 0; h = takeSpareHeaders()) {
    ++kept;
    bytes += h.storageBytes();
  }
  EXPECT_GT(kept, 100u);
  EXPECT_LT(kept, 200u);
  EXPECT_LE(bytes, 512u * 1024);
}

TEST(SpareHeaders, EachThreadKeepsItsOwn) {
  takeAllSpares();
  Headers h = setWithValue(100);
  keepSpareHeaders(h);
  std::size_t other_thread_got = 1;
  std::thread([&] { other_thread_got = takeSpareHeaders().storageBytes(); }).join();
  EXPECT_EQ(other_thread_got, 0u);
  EXPECT_GE(takeSpareHeaders().storageBytes(), 100u);
}

}  // namespace
}  // namespace zk::http
