#pragma once
// A loopback server that answers each connection's first request with
// exactly the bytes a script gives for its target, however malformed, for
// tests of what a client makes of a hostile server. The connection is then
// closed, or held open without another byte until the client closes it or
// the server is destroyed.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zk::test {

class ScriptedHttpServer {
 public:
  struct Answer {
    std::string bytes;
    bool hold = false;  // keep the connection open after the bytes
  };
  using Script = std::function<Answer(const std::string& target)>;

  explicit ScriptedHttpServer(Script script);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far, and those of them still open.
  int accepted() const { return accepted_.load(); }
  int open() const { return open_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace zk::test
