/*
 * Runs the read, write and idle deadlines of a connection on one timer. The connection sets a
 * deadline and holds a Pending while the operation runs; the watcher cancels what is overdue and
 * sleeps until the next deadline. Moving a deadline later leaves the timer alone: it fires at the
 * old time, finds nothing due and is armed again. Nothing here locks, so calls and watcher must
 * not run concurrently.
 */
#include "http/server/connection_deadlines.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace zk::http {

ConnectionDeadlines::Clock::time_point ConnectionDeadlines::after(Duration limit) {
  if (limit <= Duration::zero()) return kNever;
  auto now = Clock::now();
  auto span = std::chrono::duration_cast<Clock::duration>(limit);
  // Compared by subtraction, because now + span could overflow for a very long limit.
  if (span >= kNever - now) return kNever;
  return now + span;
}

void ConnectionDeadlines::setReadDeadline(Clock::time_point when) {
  read_deadline_ = when;
  wakeBefore(when);
}

void ConnectionDeadlines::setWriteDeadline(Clock::time_point when) {
  write_deadline_ = when;
  wakeBefore(when);
}

void ConnectionDeadlines::setIdleDeadline(Clock::time_point when) {
  idle_deadline_ = when;
  wakeBefore(when);
}

ConnectionDeadlines::Pending ConnectionDeadlines::beginIdle() {
  // An idle timeout is not final, unlike a read's or write's, so each wait starts with the flag
  // cleared.
  idle_expired_ = false;
  return Pending(&idling_);
}

void ConnectionDeadlines::wakeBefore(Clock::time_point when) {
  // The watcher sleeps until the earliest deadline it knew of; an earlier one
  // needs it awake to re-arm.
  if (when < timer_.expiry()) timer_.cancel();
}

void ConnectionDeadlines::throwTimedOut() {
  throw boost::system::system_error(make_error_code(boost::asio::error::timed_out));
}

ConnectionDeadlines::Pending ConnectionDeadlines::beginRead() {
  if (read_expired_ || Clock::now() >= read_deadline_) {
    // Recorded here too, so that later reads fail even if the deadline is then moved forward.
    read_expired_ = true;
    throwTimedOut();
  }
  return Pending(&reading_);
}

ConnectionDeadlines::Pending ConnectionDeadlines::beginWrite() {
  if (write_expired_ || Clock::now() >= write_deadline_) {
    write_expired_ = true;
    throwTimedOut();
  }
  return Pending(&writing_);
}

// Marks what expired before reporting it, so one timeout asks for one cancel even while the
// operation is still pending.
bool ConnectionDeadlines::cancelDue() {
  auto now = Clock::now();
  bool read_due = reading_ && !read_expired_ && now >= read_deadline_;
  bool write_due = writing_ && !write_expired_ && now >= write_deadline_;
  if (read_due) read_expired_ = true;
  if (write_due) write_expired_ = true;
  if (read_due || write_due) return true;
  if (idling_ && !idle_expired_ && now >= idle_deadline_) {
    idle_expired_ = true;
    return true;
  }
  return false;
}

ConnectionDeadlines::Clock::time_point ConnectionDeadlines::nextDue() const {
  // The next deadline still ahead; one that passed with nothing pending is
  // caught when the next operation begins.
  auto now = Clock::now();
  Clock::time_point due = kNever;
  // Strictly later than now: a passed deadline would make the timer fire at once, over and over.
  if (read_deadline_ > now) due = read_deadline_;
  if (write_deadline_ > now && write_deadline_ < due) due = write_deadline_;
  if (idle_deadline_ > now && idle_deadline_ < due) due = idle_deadline_;
  return due;
}

boost::asio::awaitable<void> ConnectionDeadlines::watch(std::shared_ptr<void> owner, std::function<void()> cancel) {
  (void)owner;
  while (!stopped_) {
    if (cancelDue()) cancel();
    timer_.expires_at(nextDue());
    boost::system::error_code ec;
    // A cancelled wait ends in ec instead of throwing, and the loop looks at stopped_ and the
    // deadlines afresh.
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

void ConnectionDeadlines::start(std::shared_ptr<void> owner, std::function<void()> cancel) {
  cancel_ = std::move(cancel);
  check(std::move(owner));
}

void ConnectionDeadlines::check(std::shared_ptr<void> owner) {
  if (stopped_) return;
  if (cancelDue()) cancel_();
  timer_.expires_at(nextDue());
  // `owner` keeps this object alive until the wait has ended.
  timer_.async_wait(inSlot(timer_wait_, [this, owner = std::move(owner)](const boost::system::error_code&) mutable {
    check(std::move(owner));
  }));
}

void ConnectionDeadlines::stop() {
  stopped_ = true;
  // Wakes the watcher, which sees the flag and arms no further wait.
  timer_.cancel();
}

}  // namespace zk::http
