#pragma once
// A writer of diagnostic lines: each line gets a fixed prefix and the local
// date and time ("YYYY/MM/DD HH:MM:SS ") in front, a line feed at the end,
// and goes out in one write so that lines from concurrent requests do not
// interleave.

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace zk::middleware {

using LineSink = std::function<void(std::string_view line)>;

// prefix, the local date and time of `when`, a blank, the message, then a
// line feed unless the message already ends with one.
std::string formatTimestampedLine(std::string_view prefix, std::time_t when, std::string_view message);

// A sink writing such lines to the file descriptor `fd`.
LineSink timestampedLineWriter(int fd, std::string prefix);

}  // namespace zk::middleware
