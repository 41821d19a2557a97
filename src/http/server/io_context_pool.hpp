#pragma once
// The server's threads: one io_context per thread, each run by exactly one
// thread, so that everything a connection does happens on one thread
// without locks.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zk::http {

class IoContextPool {
 public:
  // `count` 0 means one per processor core; the threads are named
  // `thread_name` and their number.
  explicit IoContextPool(std::size_t count, std::string thread_name = "zk-http-");
  ~IoContextPool();
  IoContextPool(const IoContextPool&) = delete;
  IoContextPool& operator=(const IoContextPool&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t index) { return *contexts_[index]; }
  // The contexts in turn, to spread connections; call from one thread only.
  boost::asio::io_context& next();

  // Starts one thread per context; they run until stop().
  void start();
  // Stops every context and joins the threads; pending work is abandoned.
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
  std::string thread_name_;
};

}  // namespace zk::http
