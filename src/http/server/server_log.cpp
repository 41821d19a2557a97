/*
 * Builds a line stamped with local time and writes it straight to the standard error descriptor,
 * without stdio buffering.
 */
#include "http/server/server_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zk::http {

std::string formatServerLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026/12.
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void logServerError(std::string_view message) {
  std::string line = formatServerLogLine(std::time(nullptr), message);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    // An error or a zero count drops the rest of the line; retrying could loop forever.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace zk::http
