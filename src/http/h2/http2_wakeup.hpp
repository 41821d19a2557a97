#pragma once
// A wake-up call between the coroutines of one HTTP/2 connection, which all
// run on the connection's thread: a waiter sleeps until someone calls wake().
// Waiters check their condition in a loop around wait(), so a wake-up with
// nobody waiting is never lost: the condition already holds when it is next
// checked. Most wake-ups find nobody waiting (a stream answered at once):
// they cost nothing, and the timer behind the waits is made by the first
// one.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <optional>

namespace zk::http {

class Http2Wakeup {
 public:
  explicit Http2Wakeup(const boost::asio::any_io_executor& executor) : executor_(executor) {}

  // Returns after the next wake() (or at once when the timer was cancelled
  // for another reason: callers re-check their condition anyway).
  boost::asio::awaitable<void> wait() {
    if (!timer_) {
      // The timer never expires: only cancel() ends a wait, for every waiter.
      timer_.emplace(executor_);
      timer_->expires_at(boost::asio::steady_timer::time_point::max());
    }
    ++waiters_;
    boost::system::error_code ignored;
    co_await timer_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    --waiters_;
  }

  void wake() {
    if (waiters_ > 0) timer_->cancel();
  }

 private:
  boost::asio::any_io_executor executor_;
  std::optional<boost::asio::steady_timer> timer_;
  std::size_t waiters_ = 0;  // waits begun and not yet returned
};

}  // namespace zk::http
