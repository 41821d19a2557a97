#include "http/server/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <csignal>

#include "http/server/io_context_pool.hpp"
#include "http/server/listen_address.hpp"
#include "http/server/server_log.hpp"

namespace zk::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Every connection is a descriptor: allow as many as the system lets us.
void raiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Failures of accept that pass: out of descriptors or memory, a connection
// that went away before it was taken, network trouble.
bool isTemporary(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EPERM:
    case EINTR: case EAGAIN: case ETIMEDOUT: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ECONNRESET:
      return true;
    default:
      return false;
  }
}

std::string systemMessage(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Set on the listening socket, which every accepted connection inherits
// them from: four system calls fewer per connection.
void configureConnections(tcp::acceptor& acceptor) {
  error_code ignored;
  acceptor.set_option(tcp::no_delay(true), ignored);
  // Probe idle peers so that connections to vanished clients end even
  // without time limits.
  acceptor.set_option(asio::socket_base::keep_alive(true), ignored);
  acceptor.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(15), ignored);
  acceptor.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(15), ignored);
}

}  // namespace

Server::Server(ServerOptions options, ConnectionServer serve_connection)
    : options_(std::move(options)), serve_connection_(std::move(serve_connection)) {
  auto settings = std::make_shared<ConnectionSettings>();
  settings->handler = options_.handler;
  settings->read_timeout = options_.read_timeout;
  settings->write_timeout = options_.write_timeout;
  settings->memory_return = memory_return_;
  settings_ = std::move(settings);
}

Server::~Server() {
  stop();
  // The acceptor belongs to the accepting context: it goes first.
  acceptor_.reset();
  accept_pool_.reset();
  pool_.reset();
}

Status Server::start() {
  raiseOpenFilesLimit();
  // A peer that closed makes a write raise SIGPIPE, which would end the
  // process; the write's error is all we need.
  std::signal(SIGPIPE, SIG_IGN);

  pool_ = std::make_unique<IoContextPool>(options_.threads);
  accept_pool_ = std::make_unique<IoContextPool>(1, "zk-accept-");
  auto acceptor = listenTcp(accept_pool_->context(0), options_.address);
  if (!acceptor) return acceptor.error();
  acceptor_.emplace(std::move(acceptor.value()));
  configureConnections(*acceptor_);
  error_code ec;
  auto local = acceptor_->local_endpoint(ec);
  bound_address_ = ec ? options_.address : formatEndpoint(local);
  if (options_.on_listening) options_.on_listening(bound_address_);

  asio::co_spawn(accept_pool_->context(0), acceptConnections(), asio::detached);
  pool_->start();
  accept_pool_->start();
  return std::nullopt;
}

asio::awaitable<void> Server::acceptConnections() {
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    asio::io_context& home = pool_->next();
    error_code ec;
    // The peer's address comes with the connection: no call to ask for it.
    tcp::endpoint peer;
    tcp::socket socket = co_await acceptor_->async_accept(home, peer, asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_) co_return;
    if (ec) {
      std::string failure = "accept tcp " + bound_address_ + ": accept: " + systemMessage(ec);
      if (!isTemporary(ec)) {
        finish(Error(failure));
        co_return;
      }
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      logServerError("http: Accept error: " + failure + "; retrying in " + std::to_string(backoff.count()) + "ms");
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    memory_return_->opened();
    // The connection's own objects are made on its thread, in that thread's memory.
    asio::post(home, [this, &home, socket = std::move(socket), peer = formatEndpoint(peer)]() mutable {
      asio::co_spawn(home, serve_connection_(std::move(socket), std::move(peer), settings_),
                     [memory_return = memory_return_](const std::exception_ptr&) { memory_return->closed(); });
    });
  }
}

Status Server::wait() {
  std::unique_lock lock(mutex_);
  finished_signal_.wait(lock, [this] { return finished_; });
  return result_;
}

void Server::finish(Status result) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  result_ = std::move(result);
  finished_signal_.notify_all();
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  if (accept_pool_) accept_pool_->stop();
  if (pool_) pool_->stop();
  finish(std::nullopt);
}

}  // namespace zk::http
