/*
 * Serves canned answers on a loopback port, one request per connection. An acceptor thread starts
 * a worker for each client; the worker reads a request head, passes its target to the script, and
 * sends the returned bytes as they are. Blocking waits are cut into short polls that check stop_,
 * which lets the destructor join the threads. The script runs on worker threads, so it must cope
 * with simultaneous calls.
 */
#include "support/scripted_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zk::test {
namespace {

constexpr int kPollMs = 50;  // how soon a blocked worker notices the server ending

// Waits for `fd` to become readable; false when the server is ending.
bool readable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // A hang-up or socket error also makes poll return a positive number; the recv or accept that
    // follows finds out which.
    if (::poll(&p, 1, kPollMs) > 0) return true;
  }
  return false;
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket is listening and port_ is set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stop_ = true;
  // The acceptor has to end first, since it adds to workers_; after that the list is final and can
  // be joined.
  acceptor_.join();
  std::lock_guard lock(mutex_);
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
}

void ScriptedHttpServer::acceptLoop() {
  while (readable(listen_fd_, stop_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    ++open_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedHttpServer::serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && readable(fd, stop_)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  if (head.find("\r\n\r\n") != std::string::npos) {
    // "GET /target HTTP/1.1"
    auto first = head.find(' ');
    auto second = head.find(' ', first + 1);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the script gets "/a".
    Answer answer = script_(head.substr(first + 1, second - first - 1));
    std::size_t sent = 0;
    while (sent < answer.bytes.size() && !stop_.load()) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      // MSG_DONTWAIT keeps a client that doesn't read from blocking the worker inside send, where
      // it couldn't notice stop_.
      ssize_t n = ::send(fd, answer.bytes.data() + sent, answer.bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) break;  // the client has gone
      sent += static_cast<std::size_t>(n);
    }
    // Held: until the client closes (what it sends is dropped).
    while (answer.hold && readable(fd, stop_) && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
  --open_;
}

}  // namespace zk::test
