#include "pkg/log/writer.hpp"

#include <unistd.h>

#include <cerrno>

namespace zk::pkg::log {

void LineWriter::write(std::string_view message) {
  std::string line;
  line.reserve(prefix_.size() + message.size() + 1);
  line += prefix_;
  line += message;
  line += '\n';
  std::lock_guard lock(mutex_);
  // A short write (pipe nearly full, signal) is continued so the line stays whole.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace zk::pkg::log
