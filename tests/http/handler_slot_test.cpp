// An operation's memory in the object it belongs to: taken while the
// operation is pending, free again when its handler runs, the heap for a
// second operation meanwhile.
#include "http/handler_slot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace zk::http {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Room for a timer's wait with a handler of a few pointers (Boost 1.74).
constexpr std::size_t kRoom = 160;

TEST(HandlerSlot, EachWaitOfAChainIsKeptInTheSlotAndItIsFreeWhenTheHandlerRuns) {
  asio::io_context io;
  asio::steady_timer timer(io);
  HandlerSlot<kRoom> slot;
  int waits = 0;
  std::function<void()> next = [&] {
    timer.expires_after(std::chrono::milliseconds(1));
    timer.async_wait(inSlot(slot, [&](const error_code& ec) {
      EXPECT_FALSE(ec);
      EXPECT_FALSE(slot.taken()) << "the handler runs after the wait's memory went back";
      if (++waits < 3) next();
    }));
    EXPECT_TRUE(slot.taken()) << "the wait is in the slot";
  };
  next();
  io.run();
  EXPECT_EQ(waits, 3);
  EXPECT_FALSE(slot.taken());
}

// Where the slot cannot hold a wait (it is taken, or too small), the wait
// comes from the heap and runs as any other.
TEST(HandlerSlot, AWaitThatDoesNotFitComesFromTheHeap) {
  asio::io_context io;
  asio::steady_timer first(io, std::chrono::milliseconds(1));
  asio::steady_timer second(io, std::chrono::milliseconds(2));
  asio::steady_timer third(io, std::chrono::milliseconds(3));
  HandlerSlot<kRoom> slot;
  HandlerSlot<16> small;
  int ran = 0;
  first.async_wait(inSlot(slot, [&](const error_code&) { ++ran; }));
  second.async_wait(inSlot(slot, [&](const error_code&) { ++ran; }));  // taken
  third.async_wait(inSlot(small, [&](const error_code&) { ++ran; }));  // too small
  EXPECT_FALSE(small.taken());
  io.run();
  EXPECT_EQ(ran, 3);
  EXPECT_FALSE(slot.taken());
}

// The slot lies in an object that only the pending wait's handler keeps
// alive. When the io_context goes with the wait still pending, the wait's
// memory must go back into the slot before the handler, and with it the
// object, is destroyed; the sanitizer build reports it otherwise.
TEST(HandlerSlot, AnObjectKeptOnlyByItsPendingWaitIsFreedWithTheIoContext) {
  struct Owner {
    explicit Owner(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    HandlerSlot<kRoom> slot;
  };
  std::weak_ptr<Owner> watched;
  {
    asio::io_context io;
    auto owner = std::make_shared<Owner>(io);
    watched = owner;
    owner->timer.expires_after(std::chrono::hours(1));
    Owner& o = *owner;
    o.timer.async_wait(inSlot(o.slot, [owner = std::move(owner)](const error_code&) {}));
    EXPECT_TRUE(o.slot.taken());
    EXPECT_FALSE(watched.expired());
  }
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace zk::http
