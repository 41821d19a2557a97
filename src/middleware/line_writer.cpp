/*
 * Builds the whole line in memory and then passes it to write(), so that a line normally reaches
 * the descriptor in a single call.
 */
#include "middleware/line_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zk::middleware {

std::string formatTimestampedLine(std::string_view prefix, std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[80];  // room for any int the fields could hold
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  // The usual stamp has 20 characters: 10 for the date, 8 for the time and two blanks.
  line.reserve(prefix.size() + 20 + message.size() + 1);
  line.append(prefix).append(stamp).append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

LineSink timestampedLineWriter(int fd, std::string prefix) {
  // The sink owns its prefix but not the descriptor, which must stay open while the sink is in
  // use.
  return [fd, prefix = std::move(prefix)](std::string_view message) {
    const std::string line = formatTimestampedLine(prefix, std::time(nullptr), message);
    std::string_view rest(line);
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      // Interrupted before anything was written: the same rest is sent again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // diagnostics are best effort
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

}  // namespace zk::middleware
