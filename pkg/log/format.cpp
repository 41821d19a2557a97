/*
 * Expands a format string over arguments already reduced to a kind and a text. formatArgs scans
 * once from left to right, and each verb except the percent sign takes the next argument while one
 * is left. appendVerb then prints it as is, quotes it, or hands it to appendBadVerb when the kind
 * does not fit. Mismatches become part of the output, so callers have no error to handle.
 */
#include "pkg/log/format.hpp"

#include <cstdio>

namespace zk::pkg::log {
namespace {

// Double quotes, backslash escapes for quote, backslash and control bytes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned, bytes from 0x80 up stay above the control range and UTF-8 text passes
  // unescaped; as negative chars they would compare below 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// "%!d(string=abc)": the verb did not fit the argument.
void appendBadVerb(std::string& out, char verb, const FormatArg& arg) {
  out += "%!";
  out += verb;
  out += '(';
  if (arg.kind == FormatArg::Kind::nil) {
    out += "<nil>";
  } else {
    out += arg.type;
    out += '=';
    out += arg.text;
  }
  out += ')';
}

void appendVerb(std::string& out, char verb, const FormatArg& arg) {
  using Kind = FormatArg::Kind;
  switch (verb) {
    case 'v':
      out += arg.text;
      return;
    case 's':
      if (arg.kind == Kind::text) {
        out += arg.text;
        return;
      }
      break;
    case 'd':
      if (arg.kind == Kind::integer) {
        out += arg.text;
        return;
      }
      break;
    case 'q':
      if (arg.kind == Kind::text) {
        out += quoted(arg.text);
        return;
      }
      break;
    default:
      break;
  }
  // Reached by unknown verbs and by kinds a verb does not accept: %d with a boolean gives
  // "%!d(bool=true)", since only %v prints booleans.
  appendBadVerb(out, verb, arg);
}

}  // namespace

std::string formatArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // An unsuitable verb still uses up its argument, which keeps later verbs aligned: "%x %s" with
    // 5 and "a" gives "%!x(int=5) a".
    appendVerb(out, verb, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k != next) out += ", ";
      if (args[k].kind == FormatArg::Kind::nil) {
        out += "<nil>";
      } else {
        out += args[k].type;
        out += '=';
        out += args[k].text;
      }
    }
    out += ')';
  }
  return out;
}

}  // namespace zk::pkg::log
