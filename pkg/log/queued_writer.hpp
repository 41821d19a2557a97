#pragma once
// The asynchronous form of a line writer: messages go onto a bounded queue
// and a background thread, started with the first message, writes them. When
// the writer is stopped (at process exit) the queue is written out to its end
// first, and messages arriving after that are written at once, so no line is
// lost.

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/log/bounded_queue.hpp"
#include "pkg/log/writer.hpp"

namespace zk::pkg::log {

class QueuedWriter {
 public:
  QueuedWriter(LineWriter& writer, std::size_t capacity) : writer_(writer), queue_(capacity) {}
  ~QueuedWriter() { stop(); }
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  // Waits while the queue is full.
  void put(std::string message);
  // Writes out what is queued and ends the background thread.
  void stop();

  std::size_t capacity() const { return queue_.capacity(); }
  std::size_t queued() const { return queue_.size(); }

 private:
  void drain();

  LineWriter& writer_;
  BoundedQueue<std::string> queue_;
  std::mutex start_mutex_;
  std::thread consumer_;
  bool stopped_ = false;
};

}  // namespace zk::pkg::log
