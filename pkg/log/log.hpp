#pragma once
// The library's own log, separate from the application's: lines on standard
// output made of a level prefix ("DEBUG ", "INFO ", "WARNING ", "ERROR "), a
// UTC timestamp in brackets, the message and, except at info level, the place
// in the library that logged. The level starts at info, so debug messages are
// dropped and error messages written.
//
//   log::ErrorSync("Failed to open file: %s (%v)", path, error);
//
// DebugSync and ErrorSync write before they return; Debug hands its line to a
// queue that a background writer empties.

#include <source_location>
#include <string>
#include <string_view>

#include "pkg/log/format.hpp"
#include "pkg/log/message.hpp"

namespace zk::pkg::log {

// The current level (start value kInfo) and whether lines carry a timestamp
// (start value true), each read under the shared side of its own lock.
Level GetLogLevel();
bool GetLogTimestamp();

namespace detail {
inline bool enabled(Level level) { return GetLogLevel() >= level; }
// The caller suffix and the timestamp added to a formatted message.
std::string parseMsgf(Level level, std::string message, const std::source_location& where);
void writeNow(Level level, std::string_view text);
void enqueue(Level level, std::string text);
}  // namespace detail

// Each operation captures its caller's location through the default argument
// of the constructor, hence the class-with-deduction-guide form.
#define ZK_PKG_LOG_OPERATION(Name, LEVEL, DELIVER)                                                    \
  template <typename... Ts>                                                                          \
  struct Name {                                                                                      \
    explicit Name(std::string_view format, const Ts&... args,                                        \
                  const std::source_location& where = std::source_location::current()) {             \
      if (!detail::enabled(LEVEL)) return;                                                           \
      detail::DELIVER(LEVEL, detail::parseMsgf(LEVEL, formatMessage(format, args...), where));       \
    }                                                                                                \
  };                                                                                                 \
  template <typename... Ts>                                                                          \
  Name(std::string_view, const Ts&...) -> Name<Ts...>;

ZK_PKG_LOG_OPERATION(DebugSync, kDebug, writeNow)
ZK_PKG_LOG_OPERATION(Debug, kDebug, enqueue)
ZK_PKG_LOG_OPERATION(ErrorSync, kError, writeNow)
#undef ZK_PKG_LOG_OPERATION

}  // namespace zk::pkg::log
