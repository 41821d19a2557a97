#include "http/server/io_context_pool.hpp"

#include <pthread.h>

#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <string>
#include <utility>

#include "http/server/server_log.hpp"

namespace zk::http {

IoContextPool::IoContextPool(std::size_t count, std::string thread_name) : thread_name_(std::move(thread_name)) {
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  contexts_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // One thread per context: Asio may then skip some of its locking.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
    // The context's event queue (epoll and its wake-up descriptors) is made
    // now, not with its first connection: a connection accepted when the
    // process is out of descriptors must not need new ones to be served.
    boost::asio::steady_timer event_queue_made(*contexts_.back());
  }
}

IoContextPool::~IoContextPool() { stop(); }

boost::asio::io_context& IoContextPool::next() {
  boost::asio::io_context& io = *contexts_[next_];
  next_ = (next_ + 1) % contexts_.size();
  return io;
}

void IoContextPool::start() {
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    threads_.emplace_back([this, i] {
      std::string name = thread_name_ + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      boost::asio::io_context& io = *contexts_[i];
      // Connections catch their own failures; whatever still escapes is
      // reported and the thread goes on serving.
      while (!io.stopped()) {
        try {
          io.run();
        } catch (const std::exception& e) {
          logServerError(std::string("http: unexpected error: ") + e.what());
        } catch (...) {
          logServerError("http: unexpected error");
        }
      }
    });
  }
}

void IoContextPool::stop() {
  for (auto& guard : guards_) guard.reset();
  for (auto& io : contexts_) io->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace zk::http
