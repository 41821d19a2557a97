#pragma once
// The time limits of one connection's reads and writes. The connection sets
// a read deadline and a write deadline and marks each operation while it is
// pending; a watcher wakes when a pending operation's deadline has passed and
// cancels it. Deadlines usually move forward, so the watcher's timer is
// rarely re-armed: a few timer operations per time limit, not per read.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "common/duration.hpp"
#include "http/handler_slot.hpp"

namespace zk::http {

class ConnectionDeadlines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  explicit ConnectionDeadlines(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  // `now` plus the limit; kNever when the limit is zero or less.
  static Clock::time_point after(Duration limit);

  void setReadDeadline(Clock::time_point when);
  void setWriteDeadline(Clock::time_point when);

  // Marks a read or write as pending for its lifetime. Throws
  // boost::system::system_error (timed_out) when its deadline has already
  // passed or an earlier one of its kind timed out.
  class Pending {
   public:
    // Movable, for a wait that outlives the scope that began it.
    Pending(Pending&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    Pending& operator=(Pending&&) = delete;
    ~Pending() {
      if (flag_ != nullptr) *flag_ = false;
    }

   private:
    friend class ConnectionDeadlines;
    explicit Pending(bool* flag) : flag_(flag) { *flag_ = true; }
    bool* flag_;
  };
  Pending beginRead();
  Pending beginWrite();

  // A wait for the next request, which may end early: once it has lasted
  // until the idle deadline, the watcher cancels it as it cancels an expired
  // operation, and idleExpired() tells the two apart. The connection then
  // waits on in a form that holds less (see the HTTP/1.1 connection).
  void setIdleDeadline(Clock::time_point when);
  Pending beginIdle();
  bool idleExpired() const { return idle_expired_; }

  // Whether a deadline cancelled a read (or a write). It stays so: the
  // stream's state is unknown after a cancelled operation.
  bool readExpired() const { return read_expired_; }
  bool writeExpired() const { return write_expired_; }

  // Watches until stop(); calls `cancel` when a pending operation's deadline
  // passes. `owner` keeps the connection alive meanwhile.
  boost::asio::awaitable<void> watch(std::shared_ptr<void> owner, std::function<void()> cancel);
  // The same watch without a coroutine of its own: between deadlines it
  // holds only the timer's small wait, which matters for connections that
  // wait long between requests.
  void start(std::shared_ptr<void> owner, std::function<void()> cancel);
  void stop();

 private:
  // Cancels what is due and sleeps until the next deadline.
  void check(std::shared_ptr<void> owner);
  bool cancelDue();
  Clock::time_point nextDue() const;

  void wakeBefore(Clock::time_point when);
  [[noreturn]] static void throwTimedOut();

  // The timer's wait with its handler, in Asio's form (measured with Boost 1.74).
  static constexpr std::size_t kTimerWaitSize = 128;

  boost::asio::steady_timer timer_;
  HandlerSlot<kTimerWaitSize> timer_wait_;  // start()'s wait between deadlines
  Clock::time_point read_deadline_ = kNever;
  Clock::time_point write_deadline_ = kNever;
  Clock::time_point idle_deadline_ = kNever;
  bool reading_ = false;
  bool writing_ = false;
  bool idling_ = false;
  bool read_expired_ = false;
  bool write_expired_ = false;
  bool idle_expired_ = false;
  bool stopped_ = false;
  std::function<void()> cancel_;  // start()'s
};

}  // namespace zk::http
