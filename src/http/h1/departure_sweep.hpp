#pragma once
// The HTTP/1.1 connections of one io_context whose handler waits, to be
// watched for their client's departure once the wait has lasted a tick or
// two (kTick to twice that). Most handlers answer well within that time, and
// a watch costs a trip through the event loop and two system calls (a peek,
// the reactor's re-arm), which a handler that answers soon never pays; a
// client that left is still noticed within a fraction of a second. One timer
// for all the connections, running only while some wait.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zk::http {

class DepartureSweep : public boost::asio::io_context::service {
 public:
  static inline boost::asio::io_context::id id;
  static constexpr auto kTick = std::chrono::milliseconds(50);

  // Called on the io_context with the connection, unless it has gone.
  using Arm = void (*)(const std::shared_ptr<void>& connection, std::uint64_t generation);

  explicit DepartureSweep(boost::asio::io_context& io);
  ~DepartureSweep() override;

  // The sweep of the io_context behind `executor` (made on first use); null
  // when it is not an io_context's.
  static DepartureSweep* of(const boost::asio::any_io_executor& executor);

  // Calls arm(connection, generation) a tick or two from now; the
  // connection tells by the generation whether the wait is still the same.
  void add(std::weak_ptr<void> connection, std::uint64_t generation, Arm arm);

 private:
  struct Entry {
    std::weak_ptr<void> connection;
    std::uint64_t generation;
    Arm arm;
  };

  void shutdown() override;
  void startTimer();  // under the mutex
  void tick();        // arms what is due; the timer again while more waits

  std::mutex mutex_;
  std::vector<Entry> fresh_;  // added since the last tick
  std::vector<Entry> due_;    // added before it: armed at the next
  std::vector<Entry> arming_;
  boost::asio::steady_timer timer_;
  bool ticking_ = false;
  bool shut_down_ = false;
};

}  // namespace zk::http
