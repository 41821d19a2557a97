#include "http/h1/departure_sweep.hpp"

#include "http/io_context_of.hpp"

namespace zk::http {

DepartureSweep::DepartureSweep(boost::asio::io_context& io)
    : boost::asio::io_context::service(io), timer_(io.get_executor()) {}

DepartureSweep::~DepartureSweep() = default;

DepartureSweep* DepartureSweep::of(const boost::asio::any_io_executor& executor) {
  auto* io = ioContextOf(executor);
  return io == nullptr ? nullptr : &boost::asio::use_service<DepartureSweep>(*io);
}

void DepartureSweep::Link::unlink() {
  if (sweep_ == nullptr) return;
  std::lock_guard lock(sweep_->mutex_);
  sweep_->remove(*this);
}

void DepartureSweep::remove(Link& link) {
  (link.prev_ != nullptr ? link.prev_->next_ : first_) = link.next_;
  (link.next_ != nullptr ? link.next_->prev_ : last_) = link.prev_;
  link.prev_ = link.next_ = nullptr;
  link.sweep_ = nullptr;
}

void DepartureSweep::add(Link& link) {
  std::lock_guard lock(mutex_);
  if (shut_down_ || link.sweep_ != nullptr) return;
  link.sweep_ = this;
  link.tick_ = ticks_;
  link.prev_ = last_;
  link.next_ = nullptr;
  (last_ != nullptr ? last_->next_ : first_) = &link;
  last_ = &link;
  if (!ticking_) startTimer();
}

void DepartureSweep::startTimer() {
  ticking_ = true;
  auto executor = get_io_context().get_executor();
  timer_.expires_after(kTick);
  timer_.async_wait([this, executor](boost::system::error_code ec) {
    executor.on_work_started();  // balances the on_work_finished below
    if (!ec) tick();
  });
  // The handlers it watches over keep the io_context running, not the sweep.
  executor.on_work_finished();
}

void DepartureSweep::tick() {
  std::unique_lock lock(mutex_);
  ticking_ = false;
  if (shut_down_) return;
  ++ticks_;
  // Links added before the last tick have waited at least a whole one.
  while (first_ != nullptr && first_->tick_ + 1 < ticks_) {
    Link& due = *first_;
    remove(due);
    // Arming runs connection code, which may add or unlink links.
    lock.unlock();
    due.arm_(due.owner_);
    lock.lock();
    if (shut_down_) return;
  }
  if (first_ != nullptr && !ticking_) startTimer();
}

void DepartureSweep::shutdown() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  while (first_ != nullptr) remove(*first_);
  timer_.cancel();
}

}  // namespace zk::http
