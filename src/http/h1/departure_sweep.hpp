#pragma once
// The HTTP/1.1 connections of one io_context whose handler waits, to be
// watched for their client's departure once the wait has lasted a tick or
// two (kTick to twice that). Most handlers answer well within that time, and
// a watch costs a trip through the event loop and two system calls (a peek,
// the reactor's re-arm), which a handler that answers soon never pays; a
// client that left is still noticed within a fraction of a second. One timer
// for all the connections, running only while some wait; each connection
// waits in the sweep through a link of its own, so that a burst of requests
// allocates nothing and leaves nothing behind.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace zk::http {

class DepartureSweep : public boost::asio::io_context::service {
 public:
  static inline boost::asio::io_context::id id;
  static constexpr auto kTick = std::chrono::milliseconds(50);

  // A connection's place in the sweep. Unlinked when the wait it was added
  // for ends, and at the latest when it is destroyed.
  class Link {
   public:
    // `arm(owner)` is called on the io_context when the wait has lasted.
    Link(void* owner, void (*arm)(void* owner)) : owner_(owner), arm_(arm) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() { unlink(); }
    void unlink();

   private:
    friend class DepartureSweep;
    void* owner_;
    void (*arm_)(void*);
    DepartureSweep* sweep_ = nullptr;  // while linked
    Link* prev_ = nullptr;
    Link* next_ = nullptr;
    std::uint64_t tick_ = 0;  // the sweep's tick when it was added
  };

  explicit DepartureSweep(boost::asio::io_context& io);
  ~DepartureSweep() override;

  // The sweep of the io_context behind `executor` (made on first use); null
  // when it is not an io_context's.
  static DepartureSweep* of(const boost::asio::any_io_executor& executor);

  // Arms `link` a tick or two from now, unless it is unlinked before.
  void add(Link& link);

 private:
  void shutdown() override;
  void startTimer();  // under the mutex
  void tick();        // arms what is due; the timer again while more waits
  void remove(Link& link);  // under the mutex

  std::mutex mutex_;
  Link* first_ = nullptr;  // oldest first
  Link* last_ = nullptr;
  std::uint64_t ticks_ = 0;
  boost::asio::steady_timer timer_;
  bool ticking_ = false;
  bool shut_down_ = false;
};

}  // namespace zk::http
