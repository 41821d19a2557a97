#include "http/h1/departure_sweep.hpp"

#include <boost/asio/strand.hpp>
#include <utility>

namespace zk::http {

DepartureSweep::DepartureSweep(boost::asio::io_context& io)
    : boost::asio::io_context::service(io), timer_(io.get_executor()) {}

DepartureSweep::~DepartureSweep() = default;

DepartureSweep* DepartureSweep::of(const boost::asio::any_io_executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* io = executor.target<IoExecutor>()) return &boost::asio::use_service<DepartureSweep>(io->context());
  if (const auto* strand = executor.target<boost::asio::strand<IoExecutor>>()) {
    return &boost::asio::use_service<DepartureSweep>(strand->get_inner_executor().context());
  }
  return nullptr;
}

void DepartureSweep::add(std::weak_ptr<void> connection, std::uint64_t generation, Arm arm) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return;
  fresh_.push_back(Entry{std::move(connection), generation, arm});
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
  // Like the waits it watches over: run() may return without it.
  executor.on_work_finished();
}

void DepartureSweep::tick() {
  {
    std::lock_guard lock(mutex_);
    ticking_ = false;
    if (shut_down_) return;
    arming_.swap(due_);
    due_.swap(fresh_);
  }
  // Arming runs connection code: outside the lock, which add() takes.
  for (Entry& entry : arming_) {
    if (auto connection = entry.connection.lock()) entry.arm(connection, entry.generation);
  }
  arming_.clear();
  std::lock_guard lock(mutex_);
  if (!ticking_ && !shut_down_ && !(due_.empty() && fresh_.empty())) startTimer();
}

void DepartureSweep::shutdown() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  fresh_.clear();
  due_.clear();
  timer_.cancel();
}

}  // namespace zk::http
