/*
 * Checks that closeAfter closes the given descriptors on another thread, after a delay and not
 * before it can take the gate mutex.
 */
#include "pkg/priv/delayed_closer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/test_support.hpp"

namespace zk::pkg::priv {
namespace {

TEST(CloseAfter, ClosesEveryDescriptorItWasGiven) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Without the join, the checks below would race with the closing thread.
  closeAfter({a, b}, std::chrono::milliseconds(1), std::make_shared<std::mutex>()).join();
  EXPECT_FALSE(test::isOpen(a));
  EXPECT_FALSE(test::isOpen(b));
  EXPECT_TRUE(test::isOpen(kept));
  ::close(kept);
}

TEST(CloseAfter, WaitsForTheGate) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto gate = std::make_shared<std::mutex>();
  std::thread closer;
  {
    std::lock_guard lock(*gate);
    // With no delay, the held gate is all that keeps the descriptor open.
    closer = closeAfter({fd}, std::chrono::milliseconds(0), gate);
    // However long the closer has had, it cannot close while the gate is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(test::isOpen(fd));
  }
  // Joining inside the block above would deadlock, as the closer needs the gate.
  closer.join();
  EXPECT_FALSE(test::isOpen(fd));
}

}  // namespace
}  // namespace zk::pkg::priv
