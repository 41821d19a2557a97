#include "pkg/log/queued_writer.hpp"

#include <system_error>

namespace zk::pkg::log {

void QueuedWriter::put(std::string message) {
  {
    std::lock_guard lock(start_mutex_);
    if (!stopped_ && !consumer_.joinable()) {
      try {
        consumer_ = std::thread([this] { drain(); });
      } catch (const std::system_error&) {
        // No thread to be had: write this line directly instead of queueing
        // it where nothing would ever take it off.
        writer_.write(message);
        return;
      }
    }
  }
  if (!queue_.push(message)) writer_.write(message);
}

void QueuedWriter::stop() {
  std::thread consumer;
  {
    std::lock_guard lock(start_mutex_);
    stopped_ = true;
    consumer = std::move(consumer_);
  }
  queue_.close();
  if (consumer.joinable()) consumer.join();
}

void QueuedWriter::drain() {
  while (auto message = queue_.pop()) writer_.write(*message);
}

}  // namespace zk::pkg::log
