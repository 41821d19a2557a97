#pragma once
// Token characters (RFC 7230): visible ASCII except the separators
// ()<>@,;:\"/[]?={}. Header names, cookie names and media types are tokens.

#include <array>
#include <string_view>

namespace zk::http {

// A table: every header name of every response goes through here, and a
// search of the separators per character costs a library call each.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int b = 0x21; b < 0x7f; ++b) {
    table[b] = std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(b)) == std::string_view::npos;
  }
  return table;
}();

constexpr bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

constexpr bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

}  // namespace zk::http
