/*
 * Turns a source location into the short tag that ends a log line. callerSuffix passes the
 * compiler's function signature through packageFunction, which reduces it to a slash-separated
 * scope and a name, and then through baseName, which keeps what follows the last slash. The file
 * path goes through baseName alone.
 */
#include "pkg/log/caller.hpp"

namespace zk::pkg::log {
namespace {

// The name without return type and parameter list: the text before the first
// "(" outside template arguments, from after the last blank outside them.
std::string_view qualifiedName(std::string_view name) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>' && depth > 0) {
      // A '>' with no open '<', as in operator>, leaves the depth at 0, so the "(" after it still
      // ends the name.
      --depth;
    } else if (depth == 0 && c == '(') {
      return name.substr(start, i - start);
    } else if (depth == 0 && c == ' ') {
      start = i + 1;
    }
  }
  return name.substr(start);
}

}  // namespace

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string packageFunction(std::string_view compiler_name) {
  std::string name(qualifiedName(compiler_name));
  for (std::string_view noise : {"{anonymous}::", "(anonymous namespace)::"}) {
    for (auto at = name.find(noise); at != std::string::npos; at = name.find(noise)) name.erase(at, noise.size());
  }
  // Only the last "::" becomes a dot; a name without one is returned as it is.
  auto last = name.rfind("::");
  if (last == std::string::npos) return name;
  std::string result;
  for (std::size_t i = 0; i < last; ++i) {
    if (name.compare(i, 2, "::") == 0) {
      result += '/';
      ++i;
    } else {
      result += name[i];
    }
  }
  result += '.';
  result += name.substr(last + 2);
  return result;
}

std::string callerSuffix(const std::source_location& where) {
  std::string suffix = " [";
  suffix += baseName(where.file_name());
  suffix += " => ";
  // For zk::pkg::priv::dropPriv the inner call gives "zk/pkg/priv.dropPriv" and the outer one
  // "priv.dropPriv".
  suffix += baseName(packageFunction(where.function_name()));
  suffix += ':';
  suffix += std::to_string(where.line());
  suffix += ']';
  return suffix;
}

}  // namespace zk::pkg::log
