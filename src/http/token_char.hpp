#pragma once
// Token characters (RFC 7230): visible ASCII except the separators
// ()<>@,;:\"/[]?={}. Header names, cookie names and media types are tokens.

#include <string_view>

namespace zk::http {

constexpr bool isTokenChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

constexpr bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

}  // namespace zk::http
