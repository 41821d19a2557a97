#pragma once
// The HTTP server's own diagnostics: one line per failure while serving a
// connection, on standard error with the local date and time, e.g.
// "2026/12/15 23:20:05 http: panic serving 10.0.0.7:51234: boom". They never
// pass through the application log.

#include <ctime>
#include <string>
#include <string_view>

namespace zk::http {

// The line for `message` at `when`, ending in a newline.
std::string formatServerLogLine(std::time_t when, std::string_view message);

// Writes the line for `message` now, in one write so lines from several
// threads never mix.
void logServerError(std::string_view message);

}  // namespace zk::http
