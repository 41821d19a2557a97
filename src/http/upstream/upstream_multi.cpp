#include "http/upstream/upstream_multi.hpp"

#include <poll.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "http/upstream/upstream_connection_pool.hpp"
#include "http/upstream/upstream_io_context.hpp"

namespace zk::http {
namespace {

void initCurlOnce() {
  // curl_global_init is not safe against concurrent use of curl: the first
  // multi handle of the process does it, once, under the static's guard.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) {
    throw std::runtime_error(std::string("libcurl initialisation failed: ") + curl_easy_strerror(init));
  }
}

enum Direction { kRead = 0, kWrite = 1 };

constexpr int pollBit(int direction) { return direction == kRead ? CURL_POLL_IN : CURL_POLL_OUT; }

}  // namespace

// A socket curl asked us to watch. Asio's reactor only reports changes of
// readiness, while curl may leave data unread; so before each wait the socket
// is polled once, and a socket that is ready already is handed back to curl
// without waiting.
struct UpstreamMulti::SocketWatch {
  SocketWatch(const boost::asio::any_io_executor& executor, curl_socket_t fd) : descriptor(executor), fd(fd) {}
  ~SocketWatch() {
    if (descriptor.is_open()) descriptor.release();  // the socket is curl's to close
  }

  boost::asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int what = 0;                       // CURL_POLL_IN, CURL_POLL_OUT or both
  bool waiting[2] = {false, false};   // a wait (or a posted readiness) is outstanding
  bool closed = false;                // curl no longer watches it
};

UpstreamMulti::UpstreamMulti(boost::asio::io_context& io)
    : boost::asio::io_context::service(io),
      strand_(io.get_executor()),
      proxy_environment_(ProxyEnvironment::read()),
      timer_(io.get_executor()),
      idle_timer_(io.get_executor()) {
  initCurlOnce();
  multi_ = createMulti(this, idle_limits_.connections);
}

CURLM* UpstreamMulti::createMulti(UpstreamMulti* self, long max_connections) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) throw std::runtime_error("libcurl: cannot create a multi handle");
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &UpstreamMulti::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, self);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &UpstreamMulti::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, self);
  // Beyond this, the oldest idle connection is closed as a transfer ends.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, max_connections);
  return multi;
}

void UpstreamMulti::setIdleLimits(IdleLimits limits) {
  UpstreamConnectionPool::of(strand_.get_inner_executor()).setIdleLimits(limits);
  boost::asio::dispatch(strand_, [this, limits] {
    idle_limits_ = limits;
    if (multi_ != nullptr) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, limits.connections);
  });
}

void UpstreamMulti::cancel(std::shared_ptr<UpstreamTransfer> transfer) {
  boost::asio::post(strand_, [this, t = std::move(transfer)] {
    t->cancelled_ = true;
    if (t->running_ && multi_ != nullptr) finish(*t, CURLE_ABORTED_BY_CALLBACK);
  });
}

UpstreamMulti::~UpstreamMulti() { shutdown(); }

UpstreamMulti& UpstreamMulti::of(const boost::asio::any_io_executor& executor) {
  return boost::asio::use_service<UpstreamMulti>(upstreamIoContext(executor));
}

boost::asio::awaitable<UpstreamEvent> UpstreamMulti::step(std::shared_ptr<UpstreamTransfer> transfer,
                                                          Step step) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(UpstreamEvent)>(
      [this](auto handler, std::shared_ptr<UpstreamTransfer> t, Step s) {
        boost::asio::dispatch(strand_, [this, t = std::move(t), s = std::move(s),
                                        waiter = UpstreamEventHandler(std::move(handler))]() mutable {
          apply(t, std::move(s));
          t->wait(std::move(waiter));
        });
      },
      boost::asio::use_awaitable, std::move(transfer), std::move(step));
}

void UpstreamMulti::apply(const std::shared_ptr<UpstreamTransfer>& transfer, Step step) {
  if (multi_ == nullptr) {  // shut down: nothing will ever run
    transfer->deliver(UpstreamEvent{UpstreamEvent::Done, CURLE_ABORTED_BY_CALLBACK});
    return;
  }
  switch (step.kind) {
    case Step::Start: {
      if (transfer->cancelled_) {
        transfer->deliver(UpstreamEvent{UpstreamEvent::Done, CURLE_ABORTED_BY_CALLBACK});
        return;
      }
      // curl closes a cached connection found idle for longer than this
      // when it looks for one to reuse (whole seconds).
      const auto max_age = std::chrono::ceil<std::chrono::seconds>(idle_limits_.time).count();
      curl_easy_setopt(transfer->easy(), CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<long long>(max_age, 1)));
      CURLMcode rc = curl_multi_add_handle(multi_, transfer->easy());
      if (rc != CURLM_OK) {
        std::snprintf(transfer->error_, sizeof transfer->error_, "%s", curl_multi_strerror(rc));
        transfer->deliver(UpstreamEvent{UpstreamEvent::Done, CURLE_FAILED_INIT});
        return;
      }
      transfer->running_ = true;
      running_.emplace(transfer->easy(), transfer);
      break;
    }
    case Step::SupplyBody:
      transfer->supplyBody(std::move(step.body), step.eof);
      collectDone();
      break;
    case Step::Abort:
      if (transfer->running_) finish(*transfer, CURLE_ABORTED_BY_CALLBACK);
      break;
  }
}

void UpstreamMulti::finish(UpstreamTransfer& transfer, CURLcode result) {
  curl_multi_remove_handle(multi_, transfer.easy());
  transfer.running_ = false;
  auto keep = running_.extract(transfer.easy());  // alive until it has been told
  transfer.deliver(UpstreamEvent{UpstreamEvent::Done, result});
  if (running_.empty()) armIdleTimer();
}

void UpstreamMulti::armIdleTimer() {
  const auto generation = ++idle_generation_;
  auto executor = strand_.get_inner_executor();
  idle_timer_.expires_after(idle_limits_.time);
  idle_timer_.async_wait([this, generation, executor](boost::system::error_code ec) {
    executor.on_work_started();  // balances the on_work_finished below
    if (ec) return;
    boost::asio::dispatch(strand_, [this, generation] {
      if (generation == idle_generation_ && running_.empty() && multi_ != nullptr) closeIdleConnections();
    });
  });
  // A pool waiting to be trimmed is no work of the io_context's: run()
  // still returns once nothing else is left to do.
  executor.on_work_finished();
}

// Nothing has run for the idle time: every cached connection has been idle
// at least that long. curl only prunes its cache when a transfer starts, so
// the cache goes with its multi handle, and a fresh one takes its place.
void UpstreamMulti::closeIdleConnections() {
  releaseSockets();
  timer_wanted_.reset();
  curl_multi_cleanup(multi_);
  multi_ = createMulti(this, idle_limits_.connections);
}

void UpstreamMulti::releaseSockets() {
  for (auto& [fd, w] : sockets_) {
    w->closed = true;
    boost::system::error_code ignored;
    w->descriptor.cancel(ignored);
    w->descriptor.release();
  }
  sockets_.clear();
}

int UpstreamMulti::onSocket(CURL* /*easy*/, curl_socket_t fd, int what, void* self, void* /*socket_data*/) {
  auto& m = *static_cast<UpstreamMulti*>(self);
  if (what == CURL_POLL_REMOVE) {
    m.forget(fd);
    return 0;
  }
  auto it = m.sockets_.find(fd);
  if (it == m.sockets_.end()) {
    auto w = std::make_shared<SocketWatch>(boost::asio::any_io_executor(m.strand_), fd);
    boost::system::error_code ec;
    w->descriptor.assign(fd, ec);
    if (ec) return -1;
    it = m.sockets_.emplace(fd, std::move(w)).first;
  }
  it->second->what = what;
  m.watch(it->second);
  return 0;
}

void UpstreamMulti::watch(std::shared_ptr<SocketWatch> w) {
  for (int direction : {kRead, kWrite}) {
    if ((w->what & pollBit(direction)) == 0 || w->waiting[direction]) continue;
    w->waiting[direction] = true;
    pollfd p{w->fd, static_cast<short>(direction == kRead ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) > 0) {
      const bool failed = (p.revents & (POLLERR | POLLNVAL)) != 0;
      boost::asio::post(strand_, [this, w, direction, failed] { onReady(w, direction, failed); });
      continue;
    }
    w->descriptor.async_wait(
        direction == kRead ? boost::asio::posix::stream_descriptor::wait_read
                           : boost::asio::posix::stream_descriptor::wait_write,
        [this, w, direction](boost::system::error_code ec) {
          if (ec == boost::asio::error::operation_aborted) {
            w->waiting[direction] = false;
            return;
          }
          onReady(w, direction, static_cast<bool>(ec));
        });
  }
}

void UpstreamMulti::onReady(const std::shared_ptr<SocketWatch>& w, int direction, bool failed) {
  w->waiting[direction] = false;
  if (w->closed || multi_ == nullptr) return;
  if ((w->what & pollBit(direction)) == 0) return;  // no longer wanted; watch() re-arms when it is
  int events = direction == kRead ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
  if (failed) events |= CURL_CSELECT_ERR;
  socketAction(w->fd, events);
  if (!w->closed) watch(w);
}

void UpstreamMulti::forget(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  auto& w = *it->second;
  w.closed = true;
  boost::system::error_code ignored;
  w.descriptor.cancel(ignored);
  w.descriptor.release();
  sockets_.erase(it);
}

int UpstreamMulti::onTimer(CURLM* /*multi*/, long timeout_ms, void* self) {
  auto& m = *static_cast<UpstreamMulti*>(self);
  if (timeout_ms < 0) {
    // A wait still armed fires for nothing, which is cheaper than cancelling it.
    m.timer_wanted_.reset();
    return 0;
  }
  if (timeout_ms == 0) {
    // Due now (curl asks for this as each transfer is added): no timer, but
    // never from inside curl either.
    m.timer_wanted_.reset();
    if (!m.timeouts_posted_) {
      m.timeouts_posted_ = true;
      boost::asio::post(m.strand_, [&m] {
        m.timeouts_posted_ = false;
        m.runTimeouts();
      });
    }
    return 0;
  }
  const auto expiry = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  m.timer_wanted_ = expiry;
  // A wait that ends sooner stays: curl is asked again then (runTimeouts),
  // or the wait is extended to what curl wants by then.
  if (m.timer_armed_ && *m.timer_armed_ <= expiry) return 0;
  m.armTimer(expiry);
  return 0;
}

void UpstreamMulti::armTimer(std::chrono::steady_clock::time_point expiry) {
  timer_armed_ = expiry;
  const auto generation = ++timer_generation_;
  auto executor = strand_.get_inner_executor();
  timer_.expires_at(expiry);
  timer_.async_wait([this, generation, executor](boost::system::error_code ec) {
    executor.on_work_started();  // balances the on_work_finished below
    if (ec) return;  // replaced by a sooner wait, or shut down
    boost::asio::dispatch(strand_, [this, generation] { onTimerExpired(generation); });
  });
  // Only the transfers keep the io_context running, not their timer.
  executor.on_work_finished();
}

void UpstreamMulti::onTimerExpired(std::uint64_t generation) {
  if (generation != timer_generation_) return;
  timer_armed_.reset();
  if (!timer_wanted_ || multi_ == nullptr) return;
  if (*timer_wanted_ > std::chrono::steady_clock::now()) {
    armTimer(*timer_wanted_);  // curl wants it later than this wait ended
    return;
  }
  runTimeouts();
}

void UpstreamMulti::runTimeouts() {
  if (multi_ == nullptr) return;
  // curl reports its next timeout after this, even an unchanged one.
  timer_wanted_.reset();
  socketAction(CURL_SOCKET_TIMEOUT, 0);
}

void UpstreamMulti::socketAction(curl_socket_t fd, int events) {
  int still_running = 0;
  curl_multi_socket_action(multi_, fd, events, &still_running);
  collectDone();
}

void UpstreamMulti::collectDone() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;  // read before the handle is removed
    auto it = running_.find(easy);
    if (it != running_.end()) finish(*it->second, result);
  }
}

void UpstreamMulti::shutdown() {
  if (multi_ == nullptr) return;
  // The io_context is going away: its handlers will never run again.
  std::vector<std::shared_ptr<UpstreamTransfer>> transfers;
  for (auto& [easy, transfer] : running_) {
    curl_multi_remove_handle(multi_, easy);
    transfer->running_ = false;
    transfers.push_back(transfer);
  }
  running_.clear();
  releaseSockets();
  timer_.cancel();
  idle_timer_.cancel();
  curl_multi_cleanup(multi_);  // closes the cached connections
  multi_ = nullptr;
  // Coroutines waiting for these transfers can never resume: destroy them.
  for (auto& transfer : transfers) {
    auto waiter = std::move(transfer->waiter_);
  }
}

}  // namespace zk::http
