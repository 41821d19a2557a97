#include "http/server/io_context_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace zk::http {
namespace {

// The limit on open descriptors lowered to the lowest free one for the
// fixture's lifetime: nothing can open a descriptor meanwhile.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    int lowest = dup(STDIN_FILENO);
    close(lowest);
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A connection accepted while the process is out of descriptors may be
// handed to a thread that has served nothing yet: that thread must not need
// descriptors of its own (its event queue) to take it, or the server aborts.
TEST(IoContextPool, EveryContextTakesIoObjectsWithoutNewDescriptors) {
  IoContextPool pool(3);
  std::optional<std::string> failure;
  {
    NoFreeDescriptors exhausted;
    try {
      for (std::size_t i = 0; i < pool.size(); ++i) {
        boost::asio::steady_timer timer(pool.context(i));
        boost::asio::ip::tcp::socket socket(pool.context(i));
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  EXPECT_FALSE(failure.has_value()) << *failure;
}

}  // namespace
}  // namespace zk::http
