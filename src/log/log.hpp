#pragma once
// The application log: level-prefixed lines on one destination, no timestamps.
// At debug level every line also names the place in the source that wrote it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "common/error.hpp"

namespace zk::log {

using Level = std::int64_t;
inline constexpr Level kDebug = 1;
inline constexpr Level kInfo = 2;
inline constexpr Level kWarning = 3;
inline constexpr Level kError = 4;
inline constexpr Level kQuiet = 5;

// Sets the level and the destination (a file descriptor) of all four writers.
void Init(int fd, Level level);
void SetLogLevel(Level level);
Level CurrentLevel();
// True when a line of `line_level` would be written now.
inline bool Enabled(Level line_level) { return CurrentLevel() <= line_level; }

// "debug", "warning", "error", "quiet" (any case) give their levels; every other text is info.
Level GetLogLevelID(std::string_view text);

// Everything after the last "/", or the whole text.
std::string_view chopPath(std::string_view path);
// The module-qualified name of a function as the compiler reports it:
// "zk::config::Init" becomes "config.Init", a global "main" becomes "main.main".
std::string qualifiedFunction(std::string_view compiler_name);

// The default text form of one value of a log line.
inline void appendValue(std::string& out, std::string_view v) { out += v; }
inline void appendValue(std::string& out, const char* v) {
  if (v == nullptr) out += "<nil>"; else out += v;
}
inline void appendValue(std::string& out, const std::string& v) { out += v; }
inline void appendValue(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void appendValue(std::string& out, std::nullptr_t) { out += "<nil>"; }
inline void appendValue(std::string& out, std::nullopt_t) { out += "<nil>"; }
inline void appendValue(std::string& out, const zk::Error& e) { out += e.message(); }
inline void appendValue(std::string& out, const std::error_code& e) { out += e.message(); }
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void appendValue(std::string& out, T v) { out += std::to_string(v); }
void appendValue(std::string& out, std::chrono::nanoseconds d);
template <typename T>
void appendValue(std::string& out, const std::optional<T>& v) {
  if (v) appendValue(out, *v); else out += "<nil>";
}
template <typename T>
void appendValue(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ' ';
    appendValue(out, list[i]);
  }
  out += ']';
}

// Renders the values inside "[...]" separated by blanks, then trims every
// leading and trailing "[" and after that every leading and trailing "]".
std::string trimBrackets(std::string rendered);
template <typename... Ts>
std::string parseMsg(const Ts&... values) {
  std::string out = "[";
  std::size_t i = 0;
  ((out += (i++ == 0 ? "" : " "), appendValue(out, values)), ...);
  out += ']';
  return trimBrackets(std::move(out));
}

// Adds the debug caller suffix when the level is debug, then writes the line.
void writeLine(Level line_level, std::string message, const std::source_location& where);

// The first value of a log call. Converting to it captures the caller's
// location (the default argument is evaluated where the call is written), and
// it only refers to the value: nothing is rendered unless the line is written.
class FirstValue {
 public:
  template <typename T>
  FirstValue(const T& value,  // NOLINT(google-explicit-constructor)
             const std::source_location& where = std::source_location::current())
      : value_(&value), append_(&appendErased<T>), where_(where) {}

  void appendTo(std::string& out) const { append_(out, value_); }
  const std::source_location& where() const { return where_; }

 private:
  template <typename T>
  static void appendErased(std::string& out, const void* value) {
    appendValue(out, *static_cast<const T*>(value));
  }
  const void* value_;
  void (*append_)(std::string&, const void*);
  std::source_location where_;
};

template <typename... Ts>
void writeValues(Level line_level, const FirstValue& first, const Ts&... rest) {
  if (!Enabled(line_level)) return;
  std::string out = "[";
  first.appendTo(out);
  ((out += ' ', appendValue(out, rest)), ...);
  out += ']';
  writeLine(line_level, trimBrackets(std::move(out)), first.where());
}

// Debug(values...), Info(...), Warning(...), Error(...): one line each, built
// only when the level lets it through.
template <typename... Ts>
void Debug(const FirstValue& first, const Ts&... rest) { writeValues(kDebug, first, rest...); }
template <typename... Ts>
void Info(const FirstValue& first, const Ts&... rest) { writeValues(kInfo, first, rest...); }
template <typename... Ts>
void Warning(const FirstValue& first, const Ts&... rest) { writeValues(kWarning, first, rest...); }
template <typename... Ts>
void Error(const FirstValue& first, const Ts&... rest) { writeValues(kError, first, rest...); }

// A line without values: the prefix alone.
void Debug(const std::source_location& where = std::source_location::current());
void Info(const std::source_location& where = std::source_location::current());
void Warning(const std::source_location& where = std::source_location::current());
void Error(const std::source_location& where = std::source_location::current());

}  // namespace zk::log
