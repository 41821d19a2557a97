/*
 * Reads a ReplayBody to its end through a five-byte buffer and checks that the bytes handed over
 * up front come before those of the original body.
 */
#include "http/replay_body.hpp"

#include <gtest/gtest.h>

#include "support/fake_http.hpp"

namespace zk::http {
namespace {

TEST(ReplayBody, HandsOutTheReadBytesThenTheRest) {
  test::StringBody original("rest of the body");
  ReplayBody replay("already read, ", original);
  // The 14 replayed bytes are not added: the length stays at the original's 16, though 30 bytes
  // are read.
  EXPECT_EQ(replay.content_length(), 16u);
  boost::asio::io_context io;
  std::vector<std::size_t> sizes;
  std::string all;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        std::array<char, 5> buf{};
        for (std::size_t n; (n = co_await replay.read_some(buf)) > 0;) {
          sizes.push_back(n);
          all.append(buf.data(), n);
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(all, "already read, rest of the body");
  EXPECT_EQ(sizes.front(), 5u);
}

}  // namespace
}  // namespace zk::http
