/*
 * Turns messages into single lines and writes them to one file descriptor. The level and the
 * descriptor are process-wide atomics, so threads can log while another one changes the level.
 * Init has to come first, because writeLine drops every line while the descriptor is negative. The
 * four writers without values test the level and then call writeLine, which does not compare its
 * own level with the current one; it adds the prefix and, at debug level, the place of the call.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/duration.hpp"

namespace zk::log {
namespace {

// Zero is below kDebug, so before Init every named level counts as enabled, yet g_fd at -1 keeps
// the lines from going out.
std::atomic<Level> g_level{0};
std::atomic<int> g_fd{-1};

constexpr std::string_view prefixOf(Level line_level) {
  switch (line_level) {
    case kDebug: return "DEBUG: ";
    case kInfo: return "INFO: ";
    case kWarning: return "WARNING: ";
    default: return "ERROR: ";
  }
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The position of the "(" that opens the parameter list: the first one
// outside template arguments.
std::size_t parameterListStart(std::string_view name) {
  // In "std::function<void(int)> f(int)" the first "(" sits at depth 1 and is passed over; the one
  // after "f" is returned.
  int angle = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (c == '(' && angle == 0) return i;
  }
  return name.size();
}

}  // namespace

void Init(int fd, Level level) {
  g_fd.store(fd, std::memory_order_relaxed);
  g_level.store(level, std::memory_order_relaxed);
}

void SetLogLevel(Level level) { g_level.store(level, std::memory_order_relaxed); }

Level CurrentLevel() { return g_level.load(std::memory_order_relaxed); }

Level GetLogLevelID(std::string_view text) {
  if (equalsIgnoreCase(text, "debug")) return kDebug;
  if (equalsIgnoreCase(text, "warning")) return kWarning;
  if (equalsIgnoreCase(text, "error")) return kError;
  if (equalsIgnoreCase(text, "quiet")) return kQuiet;
  return kInfo;
}

std::string_view chopPath(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string qualifiedFunction(std::string_view compiler_name) {
  // "ret ns::Type::fn(args) [with ...]" -> "ns::Type::fn"
  std::string_view name = compiler_name.substr(0, parameterListStart(compiler_name));
  int angle = 0;
  // Moves past each blank outside template arguments, so "std::map<int, int> zk::log::f" leaves
  // "zk::log::f": the blank after the comma is at depth 1.
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++angle;
    else if (name[i] == '>' && angle > 0) --angle;
    else if (name[i] == ' ' && angle == 0) start = i + 1;
  }
  std::string qualified(name.substr(start));
  for (std::string_view noise : {"{anonymous}::", "(anonymous namespace)::"}) {
    for (auto at = qualified.find(noise); at != std::string::npos; at = qualified.find(noise)) {
      qualified.erase(at, noise.size());
    }
  }
  if (qualified.rfind("zk::", 0) == 0) qualified.erase(0, 4);
  std::string dotted;
  for (std::size_t i = 0; i < qualified.size(); ++i) {
    // At the last character compare sees only one character, finds no match and does not throw.
    // The extra step skips the second colon: "log::f" becomes "log.f".
    if (qualified.compare(i, 2, "::") == 0) {
      dotted += '.';
      ++i;
    } else {
      dotted += qualified[i];
    }
  }
  // A function outside every namespace belongs to the program's entry module.
  if (dotted.find('.') == std::string::npos) dotted = "main." + dotted;
  return dotted;
}

void appendValue(std::string& out, std::chrono::nanoseconds d) { out += formatDuration(d); }

std::string trimBrackets(std::string rendered) {
  std::string_view s = rendered;
  // The "[" pass ends before the "]" pass starts, and inner brackets stay: "[[a] b]" gives "a] b".
  for (char bracket : {'[', ']'}) {
    while (!s.empty() && s.front() == bracket) s.remove_prefix(1);
    while (!s.empty() && s.back() == bracket) s.remove_suffix(1);
  }
  return std::string(s);
}

void writeLine(Level line_level, std::string message, const std::source_location& where) {
  int fd = g_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  std::string line(prefixOf(line_level));
  line += message;
  // Tests the current level, not the line's own, so at debug level an error line names its place
  // too.
  if (CurrentLevel() == kDebug) {
    line += " [";
    line += chopPath(where.file_name());
    line += " => ";
    // The view points into a temporary string, which lives until this statement ends; a view kept
    // in a variable would dangle.
    line += chopPath(qualifiedFunction(where.function_name()));
    line += ':';
    line += std::to_string(where.line());
    line += ']';
  }
  line += '\n';
  // One write per line so that lines of different threads never interleave;
  // a short write (pipe full, signal) is continued, a failed one dropped.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Debug(const std::source_location& where) {
  if (Enabled(kDebug)) writeLine(kDebug, "", where);
}
void Info(const std::source_location& where) {
  if (Enabled(kInfo)) writeLine(kInfo, "", where);
}
void Warning(const std::source_location& where) {
  if (Enabled(kWarning)) writeLine(kWarning, "", where);
}
void Error(const std::source_location& where) {
  if (Enabled(kError)) writeLine(kError, "", where);
}

}  // namespace zk::log
