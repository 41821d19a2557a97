#include "http/upstream/upstream_connection_pool.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "http/upstream/upstream_io_context.hpp"

namespace zk::http {
namespace {

// curl keeps a resolved name this long.
constexpr std::chrono::seconds kResolutionLifetime{60};
// Names resolved and kept at once: an API server has one or a few.
constexpr std::size_t kKeptResolutions = 64;
// The read buffer an idle connection may keep: two reads' worth.
constexpr std::size_t kKeptInput = 32 * 1024;

// Still open, and nothing arrived since its last answer: a server that
// closed it, or sent bytes nobody asked for, leaves it unusable.
bool quiet(UpstreamConnection& connection) {
  char byte = 0;
  const ssize_t n = ::recv(connection.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

UpstreamConnectionPool::UpstreamConnectionPool(boost::asio::io_context& io)
    : boost::asio::io_context::service(io), idle_timer_(io.get_executor()) {
  // The socket and resolver services come before this one, so they are
  // still there when this one closes its connections at shutdown.
  boost::asio::ip::tcp::socket socket(io);
  boost::asio::ip::tcp::resolver resolver(io);
}

UpstreamConnectionPool::~UpstreamConnectionPool() { shutdown(); }

UpstreamConnectionPool& UpstreamConnectionPool::of(const boost::asio::any_io_executor& executor) {
  return boost::asio::use_service<UpstreamConnectionPool>(upstreamIoContext(executor));
}

void UpstreamConnectionPool::setIdleLimits(UpstreamIdleLimits limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
  closeExpired(Clock::now());
  while (!idle_.empty() && idle_.size() > static_cast<std::size_t>(std::max(limits_.connections, 0L))) {
    idle_.pop_front();
  }
  armIdleTimer();
}

std::unique_ptr<UpstreamConnection> UpstreamConnectionPool::fresh(std::string_view key) {
  auto connection = std::make_unique<UpstreamConnection>(get_io_context().get_executor());
  connection->key = key;
  return connection;
}

std::unique_ptr<UpstreamConnection> UpstreamConnectionPool::take(std::string_view key) {
  std::lock_guard lock(mutex_);
  closeExpired(Clock::now());
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if ((*it)->key != key) continue;
    auto connection = std::move(*it);
    it = idle_.erase(it);
    if (quiet(*connection)) return connection;
  }
  return nullptr;
}

void UpstreamConnectionPool::put(std::unique_ptr<UpstreamConnection> connection) {
  std::lock_guard lock(mutex_);
  if (shut_down_ || limits_.connections <= 0) return;
  connection->idle_since = Clock::now();
  // A long head line once read leaves no large buffer on an idle connection:
  // the next answer's read makes the room it needs.
  if (connection->input.size() > kKeptInput) std::string().swap(connection->input);
  idle_.push_back(std::move(connection));
  while (idle_.size() > static_cast<std::size_t>(limits_.connections)) idle_.pop_front();
  armIdleTimer();
}

std::size_t UpstreamConnectionPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void UpstreamConnectionPool::closeExpired(Clock::time_point now) {
  while (!idle_.empty() && now - idle_.front()->idle_since >= limits_.time) idle_.pop_front();
}

void UpstreamConnectionPool::armIdleTimer() {
  if (idle_.empty() || shut_down_) return;
  const auto expiry = idle_.front()->idle_since + limits_.time;
  // A wait that ends sooner stays: it re-arms for what is left then.
  if (idle_timer_armed_ && *idle_timer_armed_ <= expiry) return;
  idle_timer_armed_ = expiry;
  auto executor = get_io_context().get_executor();
  idle_timer_.expires_at(expiry);
  idle_timer_.async_wait([this, executor](boost::system::error_code ec) {
    executor.on_work_started();  // balances the on_work_finished below
    if (ec) return;  // replaced by a sooner wait, or shut down
    std::lock_guard lock(mutex_);
    idle_timer_armed_.reset();
    closeExpired(Clock::now());
    armIdleTimer();
  });
  // Idle connections waiting to be closed are no work of the io_context's:
  // run() still returns once nothing else is left to do.
  executor.on_work_finished();
}

std::optional<std::vector<boost::asio::ip::tcp::endpoint>> UpstreamConnectionPool::resolved(std::string_view host) {
  std::lock_guard lock(mutex_);
  auto it = resolutions_.find(std::string(host));
  if (it == resolutions_.end()) return std::nullopt;
  if (it->second.expiry <= Clock::now()) {
    resolutions_.erase(it);
    return std::nullopt;
  }
  return it->second.addresses;
}

void UpstreamConnectionPool::remember(std::string_view host, std::vector<boost::asio::ip::tcp::endpoint> addresses) {
  std::lock_guard lock(mutex_);
  if (resolutions_.size() >= kKeptResolutions) resolutions_.clear();
  resolutions_[std::string(host)] = Resolution{std::move(addresses), Clock::now() + kResolutionLifetime};
}

void UpstreamConnectionPool::resolve(std::string host, Resolved done) {
  Resolver replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = resolver_;
  }
  if (replaced) {
    replaced(std::move(host), std::move(done));
    return;
  }
  auto resolver = std::make_shared<boost::asio::ip::tcp::resolver>(get_io_context());
  resolver->async_resolve(std::move(host), "",
                          [resolver, done = std::move(done)](const boost::system::error_code& ec,
                                                             const boost::asio::ip::tcp::resolver::results_type& results) {
                            std::vector<boost::asio::ip::tcp::endpoint> addresses;
                            for (const auto& entry : results) addresses.push_back(entry.endpoint());
                            done(ec, std::move(addresses));
                          });
}

void UpstreamConnectionPool::setResolver(Resolver resolver) {
  std::lock_guard lock(mutex_);
  resolver_ = std::move(resolver);
}

void UpstreamConnectionPool::shutdown() {
  std::deque<std::unique_ptr<UpstreamConnection>> closing;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    closing.swap(idle_);
    resolutions_.clear();
  }
  idle_timer_.cancel();
}

}  // namespace zk::http
