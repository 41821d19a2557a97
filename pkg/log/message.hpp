#pragma once
// The text of a library log line between the writer's prefix and the newline:
// "[<UTC time>] <message> [<caller>]".

#include <chrono>
#include <optional>
#include <source_location>
#include <string>

namespace zk::pkg::log {

// The level scale: a message is written when the current level is at least its level.
using Level = int;
inline constexpr Level kError = -2;
inline constexpr Level kWarning = -1;
inline constexpr Level kInfo = 0;
inline constexpr Level kDebug = 1;

using Clock = std::chrono::system_clock;

// "2025-01-31 23:59:07.004200": UTC, microseconds truncated, six digits always.
std::string formatTimestamp(Clock::time_point when);

// Adds the caller suffix (every level but info, when the location is known)
// and, when `stamped` holds a time, the "[time] " prefix.
std::string composeMessage(Level level, std::string message, const std::optional<std::source_location>& where,
                           std::optional<Clock::time_point> stamped);

}  // namespace zk::pkg::log
