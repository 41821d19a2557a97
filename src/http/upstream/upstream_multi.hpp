#pragma once
// The libcurl multi handle of one io_context, driven by its event loop: curl
// says which sockets to watch and when to time out (CURLMOPT_SOCKETFUNCTION,
// CURLMOPT_TIMERFUNCTION); Asio waits for those and calls
// curl_multi_socket_action. The multi handle's connection cache is the
// io_context's pool of kept-alive connections for the hops curl carries
// (plain-http hops keep theirs in UpstreamConnectionPool, with the same
// limits). The pool is bounded: at most `IdleLimits::connections` idle
// connections are kept, none is reused after `IdleLimits::time` idle, and
// once no transfer has run for that long every idle connection is closed.
//
// Everything that touches the multi handle runs on one strand of the
// io_context, so the handle is never used by two threads at once even when
// several threads run the io_context; with one thread per io_context the
// strand never waits.

#include <curl/curl.h>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/upstream/proxy_environment.hpp"
#include "http/upstream/upstream_idle_limits.hpp"
#include "http/upstream/upstream_transfer.hpp"

namespace zk::http {

class UpstreamMulti : public boost::asio::io_context::service {
 public:
  static inline boost::asio::io_context::id id;

  explicit UpstreamMulti(boost::asio::io_context& io);
  ~UpstreamMulti() override;

  // The multi of the io_context behind `executor` (created on first use).
  // Throws std::logic_error when the executor is not an io_context's (or a
  // strand of one).
  static UpstreamMulti& of(const boost::asio::any_io_executor& executor);

  using IdleLimits = UpstreamIdleLimits;
  // Takes effect for transfers that start after it (tests shorten the time),
  // ours over plain http as well as curl's.
  void setIdleLimits(IdleLimits limits);

  // The proxy variables, as they were when this multi was created.
  const ProxyEnvironment& proxyEnvironment() const { return proxy_environment_; }

  // Ends `transfer` if it runs and keeps it from starting if it does not
  // yet: its Done then reports CURLE_ABORTED_BY_CALLBACK. Any thread.
  void cancel(std::shared_ptr<UpstreamTransfer> transfer);

  // What the driving coroutine asks of its transfer before waiting for the
  // transfer's next event.
  struct Step {
    enum Kind { Start, SupplyBody, Abort };
    Kind kind = Start;
    std::string body;  // SupplyBody: the next bytes
    bool eof = false;  // SupplyBody: no bytes after these

    static Step start() { return Step{Start, {}, false}; }
    static Step abort() { return Step{Abort, {}, false}; }
    static Step supply(std::string bytes, bool last) { return Step{SupplyBody, std::move(bytes), last}; }
  };

  // Performs `step` on the strand, then waits for the next event of the
  // transfer (Done follows Start, Abort, and the last body bytes eventually).
  boost::asio::awaitable<UpstreamEvent> step(std::shared_ptr<UpstreamTransfer> transfer, Step step);

 private:
  struct SocketWatch;

  void shutdown() override;
  static CURLM* createMulti(UpstreamMulti* self, long max_connections);
  void armIdleTimer();
  void closeIdleConnections();
  void releaseSockets();
  void apply(const std::shared_ptr<UpstreamTransfer>& transfer, Step step);
  void finish(UpstreamTransfer& transfer, CURLcode result);

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
  static int onTimer(CURLM* multi, long timeout_ms, void* self);
  void armTimer(std::chrono::steady_clock::time_point expiry);
  void onTimerExpired(std::uint64_t generation);
  void runTimeouts();
  void watch(std::shared_ptr<SocketWatch> watch);
  void onReady(const std::shared_ptr<SocketWatch>& watch, int direction, bool failed);
  void forget(curl_socket_t fd);
  void socketAction(curl_socket_t fd, int events);
  void collectDone();

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  ProxyEnvironment proxy_environment_;
  // curl's timer. Its wait is no work of the io_context's (a transfer that
  // needs it keeps the io_context running) and is left to fire when curl no
  // longer needs it, or needs it later: re-arming it costs a system call
  // whenever it is the io_context's earliest timer.
  boost::asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> timer_wanted_;  // curl's latest request
  std::optional<std::chrono::steady_clock::time_point> timer_armed_;   // when the wait ends
  std::uint64_t timer_generation_ = 0;  // of the timer's latest wait
  bool timeouts_posted_ = false;        // a run of curl's due timeouts is posted
  boost::asio::steady_timer idle_timer_;  // runs while no transfer does; used on the strand
  std::uint64_t idle_generation_ = 0;     // of the idle timer's latest wait
  IdleLimits idle_limits_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<UpstreamTransfer>> running_;
};

}  // namespace zk::http
