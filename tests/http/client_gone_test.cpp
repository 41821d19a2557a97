#include "http/client_gone.hpp"

#include <gtest/gtest.h>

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
