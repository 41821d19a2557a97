#include "http/client_gone.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zk::http {
namespace {

TEST(ClientGone, SignalRunsEachSubscriberOnceAndLateOnesAtOnce) {
  auto gone = ClientGone::create();
  int first = 0;
  int dropped = 0;
  auto kept = gone->subscribe([&] { ++first; });
  gone->subscribe([&] { ++dropped; }).reset();
  gone->signal();
  gone->signal();
  EXPECT_TRUE(gone->happened());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = gone->subscribe([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// Dropping one subscription leaves the others, in their order, whichever
// it was; a callback that drops another's subscription while the signal runs
// does not disturb it.
TEST(ClientGone, DroppingOneSubscriptionKeepsTheOthers) {
  auto gone = ClientGone::create();
  std::string ran;
  ClientGone::Subscription d;
  auto a = gone->subscribe([&] { ran += 'a'; });
  auto b = gone->subscribe([&] { ran += 'b'; });
  auto c = gone->subscribe([&] {
    ran += 'c';
    d.reset();
  });
  d = gone->subscribe([&] { ran += 'd'; });
  auto e = gone->subscribe([&] { ran += 'e'; });
  b.reset();
  e.reset();
  gone->signal();
  EXPECT_EQ(ran, "acd");
}

// Made new for the next request only when no subscriber is left: one still
// subscribed belongs to work for the request before, which the next
// request's departure must not end.
TEST(ClientGone, RearmsOnlyWithoutSubscribers) {
  auto gone = ClientGone::create();
  gone->signal();
  EXPECT_TRUE(gone->rearm());
  EXPECT_FALSE(gone->happened());

  int calls = 0;
  auto subscription = gone->subscribe([&] { ++calls; });
  EXPECT_FALSE(gone->rearm());
  subscription.reset();
  EXPECT_TRUE(gone->rearm());
  gone->signal();
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(gone->happened());
}

}  // namespace
}  // namespace zk::http
