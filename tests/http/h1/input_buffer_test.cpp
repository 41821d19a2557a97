// A connection's unparsed input: read into the thread's shared buffer, kept
// in storage of its own only when bytes are left over.
#include "http/h1/input_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace zk::http {
namespace {

// Reads `bytes` as a socket read would: into room(), then commit().
void receive(InputBuffer& in, std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> room = in.room(bytes.size());
    ASSERT_FALSE(room.empty());
    std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    in.commit(n);
    bytes.remove_prefix(n);
  }
}

TEST(InputBuffer, BytesParsedAtOnceNeedNoStorageOfTheirOwn) {
  InputBuffer in(1 << 20);
  receive(in, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(in.data(), "GET / HTTP/1.1\r\n\r\n");
  in.consume(in.size());
  in.keep();
  EXPECT_FALSE(in.holdsStorage());
  EXPECT_TRUE(in.empty());
}

TEST(InputBuffer, LeftoverBytesSurviveAnotherConnectionsRead) {
  InputBuffer first(1 << 20);
  InputBuffer second(1 << 20);
  receive(first, "GET /a HTTP/1.1\r\n\r\nGET /b HT");
  first.consume(std::string_view("GET /a HTTP/1.1\r\n\r\n").size());
  first.keep();  // the connection waits now
  EXPECT_TRUE(first.holdsStorage());
  receive(second, std::string(200, 'x'));  // the thread's buffer, reused
  EXPECT_EQ(first.data(), "GET /b HT");
  receive(first, "TP/1.1\r\n\r\n");
  EXPECT_EQ(first.data(), "GET /b HTTP/1.1\r\n\r\n");
  first.consume(first.size());
  first.release();
  EXPECT_FALSE(first.holdsStorage());
}

TEST(InputBuffer, AReadThatMayWaitGetsStorageOfItsOwn) {
  InputBuffer waiting(1 << 20);
  InputBuffer other(1 << 20);
  std::span<char> room = waiting.room(16, false);
  ASSERT_GE(room.size(), 16u);
  receive(other, std::string(100, 'x'));  // meanwhile, on the same thread
  std::memcpy(room.data(), "GET / HTTP/1.1\r\n", 16);
  waiting.commit(16);
  EXPECT_EQ(other.data(), std::string(100, 'x'));
  EXPECT_EQ(waiting.data(), "GET / HTTP/1.1\r\n");
  EXPECT_TRUE(waiting.holdsStorage());
}

TEST(InputBuffer, ReleaseKeepsOnlyStorageWithinWhatItIsAskedToKeep) {
  InputBuffer small(1 << 20);
  small.room(16, false);
  small.release(4096);  // a busy connection's buffer for its next request
  EXPECT_TRUE(small.holdsStorage());
  small.release();
  EXPECT_FALSE(small.holdsStorage());

  InputBuffer grown(1 << 20);
  receive(grown, std::string(10000, 'x'));
  grown.keep();  // a large head held while the connection waited
  grown.consume(grown.size());
  grown.release(4096);
  EXPECT_FALSE(grown.holdsStorage());
}

TEST(InputBuffer, HeldBytesGrowUpToTheLimit) {
  const std::size_t limit = 3 * InputBuffer::kSharedSize;
  InputBuffer in(limit);
  std::string big(limit, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::string_view rest = big;
  // A large head read a piece at a time, nothing consumed.
  while (!rest.empty()) {
    std::span<char> room = in.room(4096);
    ASSERT_FALSE(room.empty());
    std::size_t n = std::min<std::size_t>({room.size(), rest.size(), 5000});
    std::memcpy(room.data(), rest.data(), n);
    in.commit(n);
    rest.remove_prefix(n);
  }
  EXPECT_EQ(in.data(), big);
  EXPECT_TRUE(in.room(1).empty());
  in.consume(10);
  EXPECT_EQ(in.data(), std::string_view(big).substr(10));
  EXPECT_FALSE(in.room(1).empty());
  in.release();  // still held: nothing freed
  EXPECT_EQ(in.data(), std::string_view(big).substr(10));
}

}  // namespace
}  // namespace zk::http
