#pragma once
// A line writer: a fixed prefix, the message and one newline, as one write to
// a descriptor, so lines of different threads never mix.

#include <mutex>
#include <string>
#include <string_view>

namespace zk::pkg::log {

class LineWriter {
 public:
  LineWriter(std::string prefix, int fd) : prefix_(std::move(prefix)), fd_(fd) {}

  // A failed write is dropped: logging never fails its caller.
  void write(std::string_view message);

  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
  int fd_;
  std::mutex mutex_;
};

}  // namespace zk::pkg::log
