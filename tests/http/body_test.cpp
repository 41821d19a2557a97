#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>

#include "http/replay_body.hpp"
#include "support/fake_http.hpp"

namespace zk::http {
namespace {

// A body that records what its caller says it keeps, and may refuse past a bound.
class CountingBody : public test::StringBody {
 public:
  CountingBody(std::string data, bool declare_length, std::size_t bound = SIZE_MAX)
      : StringBody(std::move(data), declare_length), bound_(bound) {}
  void hold(std::size_t bytes) override {
    if (held + bytes > bound_) throw std::length_error("over the bound");
    held += bytes;
    ++calls;
  }
  std::size_t held = 0;
  int calls = 0;

 private:
  std::size_t bound_;
};

std::optional<std::string> readWhole(BodyReader& body, std::size_t limit) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, readAll(body, limit), boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(ReadAll, DeclaresWhatItKeeps) {
  const std::string data(1 << 20, 'd');
  // A declared length is allocated, and declared, at once.
  CountingBody declared(data, true);
  EXPECT_EQ(readWhole(declared, 2 << 20), data);
  EXPECT_EQ(declared.held, data.size());
  EXPECT_EQ(declared.calls, 1);

  // Without one, each growth of the string is declared: in all at least
  // the body, at most twice it.
  CountingBody undeclared(data, false);
  EXPECT_EQ(readWhole(undeclared, 2 << 20), data);
  EXPECT_GE(undeclared.held, data.size());
  EXPECT_LE(undeclared.held, 2 * data.size());
  EXPECT_GT(undeclared.calls, 1);

  // Through a reader that replays bytes already read, to the original.
  CountingBody original(data, false);
  ReplayBody replay("head ", original);
  EXPECT_EQ(readWhole(replay, 2 << 20), "head " + data);
  EXPECT_GE(original.held, data.size() + 5);

  // A reader that cannot afford more ends the reading.
  CountingBody bounded(data, false, 100 * 1024);
  EXPECT_THROW(readWhole(bounded, 2 << 20), std::length_error);
  EXPECT_LE(bounded.held, 100u * 1024);
}

}  // namespace
}  // namespace zk::http
