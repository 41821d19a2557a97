#pragma once
// A stand-in for the API that gives exactly the answer a test sets for a
// path (a huge, odd or broken body), on a loopback port of its own. Requests
// are served one after another, each on its own connection, which is closed
// after the answer. It keeps the request targets it received.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zk::test {

class CannedApi {
 public:
  CannedApi() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("canned API: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedApi() {
    (void)::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  CannedApi(const CannedApi&) = delete;
  CannedApi& operator=(const CannedApi&) = delete;

  // The base URL to give the gateway as -api-hosts.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Requests for `path` (the target without its query) get `status` and
  // `body` with the JSON content type; other paths get 404.
  void answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[path] = {status, std::move(body)};
  }
  // The request targets received so far, in order.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  struct Answer {
    int status = 404;
    std::string body = "{}";
  };

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      handle(fd);
      ::close(fd);
    }
  }

  // Reads one request (head and body) and answers it.
  void handle(int fd) {
    std::string in;
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, in)) return;
    }
    std::string head = in.substr(0, head_end);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t body_start = head_end + 4;
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      std::size_t length = std::stoul(head.substr(at + 17));
      while (in.size() < body_start + length) {
        if (!readMore(fd, in)) return;
      }
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      while (in.find("0\r\n\r\n", body_start) == std::string::npos) {
        if (!readMore(fd, in)) return;
      }
    }
    std::size_t target_start = head.find(' ') + 1;
    std::string target = head.substr(target_start, head.find(' ', target_start) - target_start);
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
      auto found = answers_.find(target.substr(0, target.find('?')));
      if (found != answers_.end()) answer = found->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) +
                      " Canned\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
    for (std::size_t sent = 0; sent < out.size();) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  }

  static bool readMore(int fd, std::string& in) {
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> targets_;
};

}  // namespace zk::test
