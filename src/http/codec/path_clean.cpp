/*
 * Cleans paths by their text alone, without asking a file system. cleanPath copies the elements
 * into an output string and lets ".." cut that output back; joinPath builds on it, while
 * isCleanRooted checks the elements without building a string.
 */
#include "http/codec/path_clean.hpp"

namespace zk::http {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where ".." can no longer backtrack
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      // Also takes a "." that ends the path, which is why the next test may read p[r + 1].
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // A kept ".." must not be removed by a later one. "a/../../b" goes from "a" to "", then
        // "..", then "../b".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool isCleanRooted(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view element = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // A trailing "/" shows up as an empty last element, so "/a/" is refused.
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string joinPath(std::string_view base, std::string_view name) {
  if (base.empty() && name.empty()) return "";
  std::string joined(base);
  if (!base.empty() && !name.empty()) joined += '/';
  joined += name;
  return cleanPath(joined);
}

}  // namespace zk::http
