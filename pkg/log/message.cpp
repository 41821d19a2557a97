/*
 * Assembles the final text of a log line from the inside out: the caller suffix is appended to the
 * message first, then the bracketed UTC timestamp is put in front. Either step is skipped when its
 * input is absent, and the suffix also at info level.
 */
#include "pkg/log/message.hpp"

#include <cstdio>
#include <ctime>

#include "pkg/log/caller.hpp"

namespace zk::pkg::log {

std::string formatTimestamp(Clock::time_point when) {
  using namespace std::chrono;
  // Floor, not truncation toward zero, so times before 1970 stay correct too.
  auto micros = floor<microseconds>(when.time_since_epoch());
  auto secs = floor<seconds>(micros);
  // At 1.5 seconds before 1970, micros is -1500000 and secs is -2, which leaves 500000: the
  // fraction is never negative.
  auto fraction = (micros - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<long long>(fraction));
  return buf;
}

std::string composeMessage(Level level, std::string message, const std::optional<std::source_location>& where,
                           std::optional<Clock::time_point> stamped) {
  if (level != kInfo && where) message += callerSuffix(*where);
  if (!stamped) return message;
  std::string line = "[";
  line += formatTimestamp(*stamped);
  line += "] ";
  line += message;
  return line;
}

}  // namespace zk::pkg::log
