// The header set: order, case-insensitive names, and storage reused after clear().
#include "http/headers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {
// Allocations made by this thread, counted for the tests below.
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zk::http {
namespace {

std::string fields(const Headers& h) {
  std::string out;
  for (const HeaderField& f : h) out += f.name + "=" + f.value + ";";
  return out;
}

TEST(Headers, KeepsOrderAndFindsNamesWhateverTheirCase) {
  Headers h;
  h.add("Accept", "a");
  h.add("X-Long", std::string(40, 'l'));
  h.add("accept", "b");
  h.add("Host", "h");
  EXPECT_EQ(h.values("ACCEPT"), (std::vector<std::string_view>{"a", "b"}));
  h.remove("Accept");
  EXPECT_EQ(fields(h), "X-Long=" + std::string(40, 'l') + ";Host=h;");
  h.set("host", "other");
  EXPECT_EQ(fields(h), "X-Long=" + std::string(40, 'l') + ";host=other;");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_FALSE(h.has("Accept"));
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.begin(), h.end());
  EXPECT_FALSE(h.get("host").has_value());
  h.add("Accept", "c");
  EXPECT_EQ(fields(h), "Accept=c;");
}

TEST(Headers, ASetReusedAfterClearAllocatesNothing) {
  const std::string user_agent(60, 'u');
  const std::string accept(50, 'a');
  const std::string cookie(100, 'c');
  auto fill = [&](Headers& h) {
    h.add("Host", "example.test");
    h.add("User-Agent", user_agent);
    h.add("Accept", accept);
    h.add("Accept-Language", "en-US,en;q=0.5 and more");
    h.add("Cookie", cookie);
  };
  Headers h;
  fill(h);
  for (int round = 0; round < 3; ++round) {
    h.clear();
    std::size_t before = allocations;
    fill(h);
    h.remove("Cookie");
    h.add("Cookie", std::string_view("short"));
    EXPECT_EQ(allocations - before, 0u) << "round " << round;
  }
  EXPECT_EQ(h.get("user-agent"), user_agent);
  EXPECT_EQ(h.get("Cookie"), "short");
}

}  // namespace
}  // namespace zk::http
